// GIFs for the widget tests, made by ImageMagick, and what ImageMagick's
// identify says of their frames.
#pragma once

#include <QByteArray>
#include <QRect>
#include <QStringList>

#include <vector>

namespace magick {

// Output of `convert <args> gif:-`; empty on failure.
QByteArray Convert(const QStringList &args);

struct FrameInfo {
    int delay;     // hundredths of a second
    int disposal;  // GIF89a number
    QRect rect;
};
// The frames of a GIF by `identify`.
std::vector<FrameInfo> Identify(const QByteArray &gif);

}  // namespace magick
