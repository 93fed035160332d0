# Sourced by the station's command stand-ins. A test makes the station slow
# to answer (a silent, stalled Mac) by writing seconds to /var/station/delay.
if [ -r /var/station/delay ]; then
    station_delay=
    read -r station_delay </var/station/delay || true
    if [ -n "$station_delay" ]; then sleep "$station_delay"; fi
fi
