// The animated picture control's GIF walker on hostile pictures. The input
// is the picture. Whatever loads is a ready control of a non-empty size
// whose frames each carry an image of the frame's size and a disposal
// method of 0-7; playing the animation through twice (every
// frame's disposal, then the next frame) keeps the off-screen picture the
// control's size. Runs on Qt's offscreen platform.
#include "picture_ex.h"

#include "fuzz.h"

#include <QApplication>

#include <cstdlib>

namespace {

QApplication *app;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::private_root();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = new QApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    CPictureEx picture;
    const int loaded = picture.Load(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    FUZZ_CHECK(loaded == 0 || loaded == 1);
    FUZZ_CHECK(picture.IsReady() == (loaded == 1));
    if (!loaded) {
        FUZZ_CHECK(picture.Draw() == 0);
        return 0;
    }
    const QSize screen = picture.size();
    FUZZ_CHECK(!screen.isEmpty());
    for (const CPictureEx::Frame &f : picture.Frames()) {
        FUZZ_CHECK(f.disposal >= 0 && f.disposal <= 7);
        FUZZ_CHECK(f.delay >= -1 && f.delay <= 0xFFFF);
        FUZZ_CHECK(f.image.isNull() || f.image.size() == f.rect.size());
    }
    const int drawn = picture.Draw();
    FUZZ_CHECK(drawn == 0 || drawn == 1);
    if (picture.IsAnimated()) FUZZ_CHECK(drawn == 0 && picture.IsPlaying());
    if (picture.IsAnimated()) {
        const size_t frames = picture.Frames().size();
        for (size_t i = 0; i < 2 * frames && i < 512; ++i) {
            picture.Tick();
            FUZZ_CHECK(picture.CurrentFrame() >= 0 && size_t(picture.CurrentFrame()) < frames);
            FUZZ_CHECK(picture.Picture().size() == screen);
        }
        picture.Stop();
        FUZZ_CHECK(!picture.IsPlaying());
    }
    picture.Unload();
    FUZZ_CHECK(!picture.IsReady());
    return 0;
}
