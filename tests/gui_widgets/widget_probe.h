#pragma once

// Rendering a widget into a fixed-size image and reading its pixels.

#include <cmath>

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QWidget>

namespace tessivar::gui::test {

inline QImage render_widget(QWidget& widget, QSize size)
{
    widget.resize(size);
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    widget.render(&image);
    return image;
}

inline QColor pixel_at(const QImage& image, QPointF point)
{
    return image.pixelColor(static_cast<int>(std::floor(point.x())), static_cast<int>(std::floor(point.y())));
}

// The live green "#00a23b" (0, 162, 59), allowing for antialiasing.
inline bool is_green(const QColor& c)
{
    return c.red() < 60 && c.green() > 130 && c.blue() < 100;
}

// Light grey "#dddddd".
inline bool is_track_grey(const QColor& c)
{
    return std::abs(c.red() - 0xdd) < 12 && std::abs(c.green() - 0xdd) < 12 && std::abs(c.blue() - 0xdd) < 12;
}

inline bool is_white(const QColor& c)
{
    return c.red() > 245 && c.green() > 245 && c.blue() > 245;
}

inline int count_pixels(const QImage& image, const QRect& area, bool (*match)(const QColor&))
{
    int count = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x)
            count += match(image.pixelColor(x, y)) ? 1 : 0;
    return count;
}

} // namespace tessivar::gui::test
