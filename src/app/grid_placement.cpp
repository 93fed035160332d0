/*
 * Wraps each widget in a cell of its own, whose box layout carries the margins and alignment that
 * a grid layout cannot hold per widget. place builds the cell and hands it to replace, which does
 * the actual insertion. The returned placement lets unplace take the cell out and replace put it
 * back in the same spot.
 */
#include "app/grid_placement.hpp"

#include <QHBoxLayout>

namespace tavrel::app {

namespace {

Qt::Alignment alignment_for(Sticky sticky) {
    switch (sticky) {
        case Sticky::W:
            return Qt::AlignLeft | Qt::AlignVCenter;
        case Sticky::NW:
            return Qt::AlignLeft | Qt::AlignTop;
        case Sticky::EW:
            return Qt::AlignVCenter;
        case Sticky::NSEW:
            // No alignment flags lets the widget fill its cell in both directions.
            return {};
        case Sticky::None:
            break;
    }
    return Qt::AlignCenter;
}

}  // namespace

GridPlacement place(QGridLayout* grid, QWidget* widget, GridSpot spot, Margins outer,
                    Sticky sticky) {
    auto* cell = new QWidget(grid->parentWidget());
    auto* box = new QHBoxLayout(cell);
    box->setContentsMargins(outer.left, outer.top, outer.right, outer.bottom);
    box->setSpacing(0);
    box->addWidget(widget, 0, alignment_for(sticky));
    if (sticky == Sticky::NSEW) {
        cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    GridPlacement placement{cell, spot};
    replace(grid, placement);
    return placement;
}

void unplace(QGridLayout* grid, const GridPlacement& placement) {
    grid->removeWidget(placement.cell);
    // Leaving the layout does not hide a widget; it would stay painted at its old position.
    placement.cell->hide();
}

void replace(QGridLayout* grid, const GridPlacement& placement) {
    const GridSpot& s = placement.spot;
    grid->addWidget(placement.cell, s.row, s.column, s.row_span, s.column_span);
    placement.cell->show();
}

QGridLayout* bare_grid(QWidget* owner) {
    auto* grid = new QGridLayout(owner);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

}  // namespace tavrel::app
