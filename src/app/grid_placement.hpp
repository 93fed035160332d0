#pragma once

// Grid placement with outer spacing per widget and "stickiness", the way the
// window's layout is described: each widget sits in a cell of its own with
// its margins around it, held to the left, stretched across, or filling it.

#include <QGridLayout>
#include <QWidget>

namespace tavrel::app {

struct Margins {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

// "horizontal / vertical", each a single number or a (first, second) pair.
constexpr Margins margins(int x, int y) { return {x, x, y, y}; }
constexpr Margins margins(int x, int top, int bottom) { return {x, x, top, bottom}; }
constexpr Margins margins(int left, int right, int top, int bottom) {
    return {left, right, top, bottom};
}

enum class Sticky { None, W, NW, EW, NSEW };

struct GridSpot {
    int row = 0;
    int column = 0;
    int row_span = 1;
    int column_span = 1;
};

// A widget's remembered placement, so that it can be taken out of the grid
// and put back where it was.
struct GridPlacement {
    QWidget* cell = nullptr;
    GridSpot spot;
};

// Puts `widget` into `grid` inside a transparent cell carrying `outer`
// spacing; returns the placement.
GridPlacement place(QGridLayout* grid, QWidget* widget, GridSpot spot, Margins outer,
                    Sticky sticky);

void unplace(QGridLayout* grid, const GridPlacement& placement);
void replace(QGridLayout* grid, const GridPlacement& placement);

// A grid with no spacing of its own: all spacing comes from the margins.
QGridLayout* bare_grid(QWidget* owner);

}  // namespace tavrel::app
