#pragma once
// Points, sizes and rectangles in the controller's coordinate system: global screen
// coordinates in points, origin at the bottom left of the primary monitor, y growing
// upwards. The Linux platform converts from X11's top-left device pixels at its boundary.

namespace gd {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }

    // The unflipped mouse-in-rect rule: left edge and top edge inclusive, right edge and
    // bottom edge exclusive, so a pointer on the seam between two monitors belongs to one.
    bool containsMouse(Point p) const { return p.x >= minX() && p.x < maxX() && p.y > minY() && p.y <= maxY(); }

    bool operator==(const Rect&) const = default;
};

}  // namespace gd
