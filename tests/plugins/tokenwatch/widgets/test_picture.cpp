// The animated picture over GIFs made by ImageMagick: frames, delays and
// disposal methods as ImageMagick's identify reports them, the composition
// of the frames, still pictures, damaged files, frames clipped to the
// screen, bounds of the screen and the frames, start and stop.
#include "picture_ex.h"

#include "magick.h"
#include "support/cpu_time.h"
#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageWriter>
#include <QTest>

#include <memory>

#include <sys/resource.h>
#include <zlib.h>

namespace {

QColor At(const CPictureEx &picture, int x, int y) { return picture.Picture().pixelColor(x, y); }

// Four 8x8 frames with the delays 0, 4, 5 and 100 (made once: ImageMagick
// takes a while to start).
QByteArray DelayGif()
{
    static const QByteArray gif = magick::Convert({"-size", "8x8", "-delay", "0", "xc:red", "-delay", "4", "xc:lime", "-delay", "5", "xc:blue",
                            "-delay", "100", "xc:yellow"});
    return gif;
}

// Byte offset of the n-th graphic control extension.
qsizetype GceOffset(const QByteArray &gif, int n)
{
    qsizetype at = -1;
    for (int i = 0; i <= n; ++i) at = gif.indexOf(QByteArray("\x21\xF9\x04", 3), at + 1);
    return at;
}

// A red 20x20 frame; a blue 10x10 frame at the origin with the given
// disposal method; a green pixel at (19, 19). ImageMagick makes the GIF
// once, with method 2; the others differ only in the second frame's
// control extension (identify confirms each).
QByteArray DisposalGif(int method)
{
    static const QByteArray gif =
        magick::Convert({"-dispose", "none", "-delay", "10", "-size", "20x20", "xc:red", "-dispose", "background", "-page",
                         "20x20+0+0", "-size", "10x10", "xc:blue", "-dispose", "none", "-page", "20x20+19+19", "-size",
                         "1x1", "xc:lime"});
    QByteArray variant = gif;
    const qsizetype packed = GceOffset(gif, 1) + 3;
    if (gif.isEmpty() || packed < 3) return {};
    variant[packed] = char((uint8_t(gif[packed]) & ~0x1C) | method << 2);
    return variant;
}

TEST(PictureEx, FramesAndDelaysAsIdentifySeesThem)
{
    const QByteArray gif = DelayGif();
    ASSERT_FALSE(gif.isEmpty()) << "ImageMagick's convert is needed (scripts/install-deps)";
    const std::vector<magick::FrameInfo> expected = magick::Identify(gif);
    ASSERT_EQ(expected.size(), 4u);

    CPictureEx picture;
    ASSERT_EQ(picture.Load(gif), 1);
    EXPECT_TRUE(picture.IsAnimated());
    EXPECT_EQ(picture.size(), QSize(8, 8));
    ASSERT_EQ(picture.Frames().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(picture.Frames()[i].delay, expected[i].delay) << i;
        EXPECT_EQ(picture.Frames()[i].rect, expected[i].rect) << i;
    }

    // Delays of 4 or less show 100 ms; 5 shows 50 ms; 100 a second. The
    // timer is the clock: each timeout shows the next frame.
    const int shown[] = {100, 100, 50, 1000};
    const QColor colours[] = {Qt::red, QColor(0, 255, 0), Qt::blue, Qt::yellow};
    EXPECT_EQ(picture.Draw(), 0);
    EXPECT_TRUE(picture.IsPlaying());
    for (int round = 0; round < 5; ++round) {
        const int frame = round % 4;
        EXPECT_EQ(picture.CurrentFrame(), frame);
        EXPECT_EQ(picture.Timer().interval(), shown[frame]) << frame;
        EXPECT_EQ(At(picture, 4, 4), colours[frame]) << frame;
        picture.Tick();
    }
    picture.show();
    kesta_test::save_screenshot(&picture);
    picture.Stop();
    EXPECT_FALSE(picture.IsPlaying());
    EXPECT_EQ(picture.CurrentFrame(), 1);
}

TEST(PictureEx, DisposalMethodsTwoAndThree)
{
    struct Case {
        const char *dispose;
        int method;
    } cases[] = {{"background", 2}, {"previous", 3}, {"none", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dispose);
        const QByteArray gif = DisposalGif(c.method);
        ASSERT_FALSE(gif.isEmpty());
        const std::vector<magick::FrameInfo> expected = magick::Identify(gif);
        ASSERT_EQ(expected.size(), 3u);
        ASSERT_EQ(expected[1].disposal, c.method);

        CPictureEx picture;
        ASSERT_EQ(picture.Load(gif), 1);
        ASSERT_EQ(picture.Frames().size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(picture.Frames()[i].disposal, expected[i].disposal) << i;
            EXPECT_EQ(picture.Frames()[i].rect, expected[i].rect) << i;
        }
        picture.Draw();
        picture.Tick();  // the blue square over the red
        EXPECT_EQ(At(picture, 5, 5), QColor(Qt::blue));
        EXPECT_EQ(At(picture, 15, 15), QColor(Qt::red));
        picture.Tick();  // the blue square's disposal, then the green pixel
        EXPECT_EQ(At(picture, 19, 19), QColor(0, 255, 0));
        EXPECT_EQ(At(picture, 15, 15), QColor(Qt::red));
        const QColor under = c.method == 2 ? picture.Background() : c.method == 3 ? QColor(Qt::red) : QColor(Qt::blue);
        EXPECT_EQ(At(picture, 5, 5), under);
        kesta_test::save_screenshot(&picture, c.dispose);
        // After the last frame the picture starts again from the background.
        picture.Tick();
        EXPECT_EQ(picture.CurrentFrame(), 0);
        EXPECT_EQ(At(picture, 5, 5), QColor(Qt::red));
    }
}

TEST(PictureEx, ExtensionsBetweenControlAndImageAndFramesWithoutControl)
{
    QByteArray gif = DelayGif();
    ASSERT_FALSE(gif.isEmpty());
    // A comment between the third frame's control extension and its image.
    const qsizetype third = GceOffset(gif, 2);
    ASSERT_GT(third, 0);
    QByteArray commented = gif;
    commented.insert(third + 8, QByteArray("\x21\xFE\x03" "abc" "\x00", 7));
    CPictureEx picture;
    ASSERT_EQ(picture.Load(commented), 1);
    ASSERT_EQ(picture.Frames().size(), 4u);
    EXPECT_EQ(picture.Frames()[2].delay, 5);
    EXPECT_EQ(picture.Frames()[2].disposal, 0);  // ImageMagick leaves the method undefined
    EXPECT_EQ(picture.Frames()[2].image.pixelColor(3, 3), QColor(Qt::blue));

    // The fourth frame without its control extension: shown for 100 ms.
    QByteArray bare = gif;
    bare.remove(GceOffset(gif, 3), 8);
    ASSERT_EQ(picture.Load(bare), 1);
    ASSERT_EQ(picture.Frames().size(), 4u);
    EXPECT_EQ(picture.Frames()[3].delay, -1);
    EXPECT_EQ(CPictureEx::DelayMs(picture.Frames()[3].delay), 100);
    EXPECT_EQ(picture.Frames()[3].image.pixelColor(3, 3), QColor(Qt::yellow));
}

TEST(PictureEx, StillPicturesStartNoAnimation)
{
    // One GIF image: the first frame of the four with the trailer after it.
    const QByteArray gif = DelayGif();
    const QByteArray single = gif.left(GceOffset(gif, 1)) + ';';
    ASSERT_EQ(magick::Identify(single).size(), 1u);
    CPictureEx picture;
    ASSERT_EQ(picture.Load(single), 1);
    EXPECT_FALSE(picture.IsAnimated());
    EXPECT_EQ(picture.Draw(), 1);
    EXPECT_FALSE(picture.IsPlaying());
    EXPECT_EQ(At(picture, 7, 7), QColor(Qt::red));
    EXPECT_EQ(picture.size(), QSize(8, 8));

    // A PNG written by Qt's image writer.
    QImage image(5, 7, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&buffer, "png").write(image));
    ASSERT_EQ(picture.Load(png), 1);
    EXPECT_EQ(picture.Draw(), 1);
    EXPECT_EQ(At(picture, 4, 6), QColor(10, 200, 30));
    kesta_test::save_screenshot(&picture);
}

TEST(PictureEx, DamagedAndForeignData)
{
    const QByteArray gif = DelayGif();
    ASSERT_FALSE(gif.isEmpty());
    CPictureEx picture;
    // Cut inside the last frame: the frames before it still play.
    ASSERT_EQ(picture.Load(gif.left(GceOffset(gif, 3) + 14)), 1);
    EXPECT_EQ(picture.Frames().size(), 3u);

    // Another version text goes to the decoder whole: no animation.
    QByteArray other = gif;
    other.replace(0, 6, "GIF88a");
    picture.Load(other);
    EXPECT_FALSE(picture.IsAnimated());
    picture.Draw();
    EXPECT_FALSE(picture.IsPlaying());

    const QByteArray bad[] = {QByteArray(), QByteArray("GIF89a"), gif.left(13), QByteArray("not a picture at all")};
    for (const QByteArray &data : bad) {
        EXPECT_EQ(picture.Load(data), 0) << data.size();
        EXPECT_FALSE(picture.IsReady());
        EXPECT_EQ(picture.Draw(), 0);
        EXPECT_EQ(picture.Background(), QColor(Qt::white));
    }
    EXPECT_EQ(picture.LoadFromResource("/nonexistent/1017.gif"), 0);
}

// A PNG chunk: length, type, body and the CRC-32 of type and body; claimed
// stands for the length the chunk says it has.
QByteArray PngChunk(const char *type, const QByteArray &body, int64_t claimed = -1)
{
    const uint32_t length = uint32_t(claimed < 0 ? body.size() : claimed);
    QByteArray chunk;
    for (int shift = 24; shift >= 0; shift -= 8) chunk += char(length >> shift & 0xFF);
    chunk += QByteArray(type, 4) + body;
    const uint32_t crc = uint32_t(crc32(crc32(0, reinterpret_cast<const Bytef *>(type), 4),
                                        reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size())));
    for (int shift = 24; shift >= 0; shift -= 8) chunk += char(crc >> shift & 0xFF);
    return chunk;
}

QByteArray PngHeader(uint32_t width, uint32_t height)
{
    QByteArray ihdr;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr += char(v >> shift & 0xFF);
    ihdr += QByteArray("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no interlace
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr);
}

QByteArray Written(const QImage &image, const char *format, const char *text = nullptr)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (text) writer.setText("Comment", text);
    return writer.write(image) ? bytes : QByteArray();
}

// The most memory the process has held so far, in KiB.
long PeakKiB()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A still picture is a PNG of at most the screen bound; its chunks must lie
// inside the data, and the decoder is handed only the chunks a picture is
// drawn from. A few bytes that claim a huge chunk or a huge picture cost no
// more memory than they hold.
TEST(PictureEx, StillPicturesAreBoundedPngs)
{
    QImage small(6, 4, QImage::Format_RGB32);
    small.fill(QColor(200, 10, 40));
    const int side = CPictureEx::kMaxScreenSide;
    const QByteArray hugeText = PngHeader(1, 1) + PngChunk("tEXt", "abc", 0x7FFFFFFF).left(11);
    ASSERT_EQ(hugeText.size(), 44);
    const struct {
        const char *name;
        QByteArray data;
        int loaded;
    } cases[] = {
        {"a PNG with a comment", Written(small, "png", "a comment the picture does not need"), 1},
        {"a text chunk claiming 2 GB", hugeText, 0},
        {"a text chunk claiming more than follows", PngHeader(1, 1) + PngChunk("tEXt", QByteArray(64, 'x'), 65), 0},
        {"a header claiming 100000 x 100000 pixels", PngHeader(100000, 100000) + PngChunk("IEND", {}), 0},
        {"wider than the screen bound", Written(QImage(side + 1, 2, QImage::Format_RGB32), "png"), 0},
        {"as wide as the screen bound", Written(QImage(side, 2, QImage::Format_RGB32), "png"), 1},
        {"a BMP", Written(small, "bmp"), 0},
        {"a PNG signature alone", QByteArray("\x89PNG\r\n\x1a\n", 8), 0},
    };
    CPictureEx picture;
    for (const auto &c : cases) {
        ASSERT_FALSE(c.data.isEmpty()) << c.name;
        const long before = PeakKiB();
        EXPECT_EQ(picture.Load(c.data), c.loaded) << c.name;
        EXPECT_LT(PeakKiB() - before, 64 * 1024) << c.name;
        EXPECT_EQ(picture.IsReady(), c.loaded == 1) << c.name;
    }
    ASSERT_EQ(picture.Load(cases[0].data), 1);
    EXPECT_EQ(picture.Draw(), 1);
    EXPECT_EQ(At(picture, 5, 3), QColor(200, 10, 40));
}

// Byte offset of the n-th image descriptor: the first block after the n-th
// control extension that is no extension.
qsizetype ImageOffset(const QByteArray &gif, int n)
{
    qsizetype at = GceOffset(gif, n) + 8;
    while (at >= 8 && at + 2 < gif.size() && gif[at] == '\x21') {
        at += 2;
        while (at < gif.size() && gif[at] != 0) at += uint8_t(gif[at]) + 1;
        ++at;
    }
    return at;
}

// A GIF of two frames made n frames long: the second frame (its control
// extension up to the trailer) repeated.
QByteArray Repeated(const QByteArray &two, int n)
{
    const qsizetype second = GceOffset(two, 1);
    QByteArray out = two.left(second);
    const QByteArray frame = two.mid(second, two.size() - 1 - second);
    for (int i = 1; i < n; ++i) out += frame;
    return out + ';';
}

void PutWord(QByteArray &gif, qsizetype at, int value)
{
    gif[at] = char(value & 0xFF);
    gif[at + 1] = char(value >> 8);
}

// Header fields come from the file: a frame far larger than the screen is
// left out without allocating for it, one that reaches past the screen is
// clipped to it, and every frame is decoded at its own size.
TEST(PictureEx, FramesAreClippedToTheScreen)
{
    // 50 bytes: a 16x16 screen, two colours, a comment, a control extension
    // and one 65535x65535 image whose data is only a clear and an end code.
    const QByteArray tiny("GIF89a\x10\x00\x10\x00\x80\x00\x00"
                          "\x00\x00\x00\xFF\xFF\xFF"
                          "\x21\xFE\x04kest\x00"
                          "\x21\xF9\x04\x00\x0A\x00\x00\x00"
                          "\x2C\x00\x00\x00\x00\xFF\xFF\xFF\xFF\x00"
                          "\x02\x01\x2C\x00\x3B",
                          50);
    CPictureEx picture;
    EXPECT_EQ(picture.Load(tiny), 0);
    EXPECT_FALSE(picture.IsReady());
    EXPECT_TRUE(picture.Frames().empty());

    // The same giant frame first in an animation of three 16x16 frames.
    const QByteArray gif = magick::Convert({"-size", "16x16", "-delay", "10", "xc:red", "xc:lime", "xc:blue"});
    ASSERT_EQ(magick::Identify(gif).size(), 3u);
    QByteArray giant = gif;
    PutWord(giant, ImageOffset(gif, 0) + 5, 0xFFFF);
    PutWord(giant, ImageOffset(gif, 0) + 7, 0xFFFF);
    ASSERT_EQ(picture.Load(giant), 1);
    ASSERT_EQ(picture.Frames().size(), 2u);
    for (const auto &frame : picture.Frames()) EXPECT_EQ(frame.rect, QRect(0, 0, 16, 16));

    // The second frame moved 10 pixels right and 12 down: 6x4 of it shows,
    // decoded at its own 16x16 size and cut to what lies on the screen.
    QByteArray moved = gif;
    PutWord(moved, ImageOffset(gif, 1) + 1, 10);
    PutWord(moved, ImageOffset(gif, 1) + 3, 12);
    ASSERT_EQ(magick::Identify(moved)[1].rect, QRect(10, 12, 16, 16));
    ASSERT_EQ(picture.Load(moved), 1);
    ASSERT_EQ(picture.Frames().size(), 3u);
    EXPECT_EQ(picture.Frames()[1].rect, QRect(10, 12, 6, 4));
    EXPECT_EQ(picture.Frames()[1].image.size(), QSize(6, 4));
    EXPECT_EQ(picture.Frames()[1].image.pixelColor(5, 3), QColor(0, 255, 0));
    picture.Draw();
    picture.Tick();
    EXPECT_EQ(At(picture, 15, 15), QColor(0, 255, 0));
    EXPECT_EQ(At(picture, 9, 15), QColor(Qt::red));
    kesta_test::save_screenshot(&picture);

    // Wholly outside the screen: left out.
    PutWord(moved, ImageOffset(gif, 1) + 1, 16);
    ASSERT_EQ(picture.Load(moved), 1);
    EXPECT_EQ(picture.Frames().size(), 2u);
}

// A screen wider or higher than kMaxScreenSide is refused; an animation
// keeps its first kMaxFrames frames, and frames of kMaxFramePixels pixels
// together, and loads quickly.
TEST(PictureEx, ScreenSizeAndFramesAreBounded)
{
    const int side = CPictureEx::kMaxScreenSide;
    CPictureEx picture;
    const QByteArray wide = magick::Convert({"-size", QString("%1x2").arg(side + 1), "xc:red", "xc:blue"});
    ASSERT_EQ(magick::Identify(wide).size(), 2u);
    EXPECT_EQ(picture.Load(wide), 0);
    const QByteArray high = magick::Convert({"-size", QString("2x%1").arg(side + 1), "xc:red", "xc:blue"});
    EXPECT_EQ(picture.Load(high), 0);
    const QByteArray edge = magick::Convert({"-size", QString("%1x2").arg(side), "xc:red", "xc:blue"});
    EXPECT_EQ(picture.Load(edge), 1);
    EXPECT_EQ(picture.Frames().size(), 2u);

    const QByteArray two = magick::Convert({"-size", "2x2", "-delay", "10", "xc:red", "xc:blue"});
    ASSERT_EQ(magick::Identify(two).size(), 2u);
    const int many = CPictureEx::kMaxFrames + 40;
    ASSERT_EQ(picture.Load(Repeated(two, many)), 1);
    EXPECT_EQ(picture.Frames().size(), size_t(CPictureEx::kMaxFrames));

    // Screen-sized frames: as many as the pixel budget holds.
    const int64_t perFrame = int64_t(side) * side;
    const int fit = int(CPictureEx::kMaxFramePixels / perFrame);
    const QByteArray twoLarge =
        magick::Convert({"-size", QString("%1x%1").arg(side), "-delay", "10", "xc:red", "xc:blue"});
    ASSERT_EQ(magick::Identify(twoLarge).size(), 2u);
    const QByteArray large = Repeated(twoLarge, fit + 4);
    int loaded = 0;
    EXPECT_LT(kesta_test::thread_cpu_seconds([&] { loaded = picture.Load(large); }), 10.0);
    ASSERT_EQ(loaded, 1);
    EXPECT_EQ(picture.Frames().size(), size_t(fit));
    for (const auto &frame : picture.Frames()) EXPECT_EQ(frame.image.size(), QSize(side, side));
}

TEST(PictureEx, StopIsImmediateAndDestructionWhilePlayingIsSafe)
{
    const QByteArray gif = DelayGif();
    auto picture = std::make_unique<CPictureEx>();
    ASSERT_EQ(picture->Load(gif), 1);
    picture->Draw();
    picture->Tick();
    picture->Tick();
    picture->Tick();  // the 1,000 ms frame
    ASSERT_TRUE(picture->IsPlaying());
    picture->Stop();
    EXPECT_FALSE(picture->IsPlaying());
    // A restart goes on from the frame shown last.
    picture->Draw();
    EXPECT_EQ(picture->CurrentFrame(), 3);
    EXPECT_TRUE(picture->IsPlaying());
    picture.reset();  // while waiting out the long delay

    // The timer itself moves the frames on (frame 0 shows 100 ms).
    CPictureEx live;
    ASSERT_EQ(live.Load(gif), 1);
    live.Draw();
    EXPECT_TRUE(QTest::qWaitFor([&] { return live.CurrentFrame() == 1; }, 5000));
    live.Stop();
    const int stopped = live.CurrentFrame();
    QTest::qWait(250);
    EXPECT_EQ(live.CurrentFrame(), stopped);
    // Unload empties the control.
    CPictureEx other;
    other.Load(gif);
    other.Draw();
    other.Unload();
    EXPECT_FALSE(other.IsPlaying());
    EXPECT_TRUE(other.Frames().empty());
    EXPECT_TRUE(other.Picture().isNull());
}

}  // namespace
