// CPictureEx: a control that shows a picture and plays an animated GIF.
//
// GIFs are split into one small GIF per frame (header, a logical screen of
// the frame's own size, global colour table, the frame's blocks and a
// trailer); each frame is decoded once at load by QImageReader and the
// control composes the frames itself in an off-screen picture, honouring
// each frame's delay and disposal method as GIF89a defines them. A QTimer on
// the GUI thread advances the frames, so stopping is immediate. PNG
// pictures, and GIFs with one image, are drawn once; other formats and
// pictures larger than kMaxScreenSide either way are not taken.
//
//   CPictureEx picture(dialog);
//   if (picture.LoadFromResource(":/tokenwatch/1017.gif")) picture.Draw();
//   ...
//   picture.Stop();
#ifndef KESTA_TOKENWATCH_PICTURE_EX_H
#define KESTA_TOKENWATCH_PICTURE_EX_H

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <vector>

class CPictureEx : public QWidget {
    Q_OBJECT
public:
    // One frame of an animation.
    struct Frame {
        QImage image;      // the frame's pixels, frame-sized, transparent where the GIF is
        QRect rect;        // offset and size within the logical screen
        int delay = -1;    // hundredths of a second; -1 without a graphic control extension
        int disposal = 0;  // 0-7
    };

    // What the control takes from a GIF: a logical screen of at most
    // kMaxScreenSide pixels each way (a larger one is refused), the first
    // kMaxFrames frames, and frames of kMaxFramePixels pixels together (the
    // frames after are left out). A frame is clipped to the screen; one of
    // its own larger than the screen's bound, or wholly outside the screen,
    // is left out.
    static constexpr int kMaxScreenSide = 1024;
    static constexpr int kMaxFrames = 128;
    static constexpr int64_t kMaxFramePixels = int64_t(16) << 20;

    explicit CPictureEx(QWidget *parent = nullptr);
    ~CPictureEx() override;

    // 1 when a picture is ready to draw, 0 otherwise (the control is then empty).
    // The control takes the picture's size.
    int Load(const QByteArray &data);
    // Load of a file or Qt resource path; 0 when it cannot be read.
    int LoadFromResource(const QString &path);
    // An animated GIF starts playing: 0. A still picture is rendered once: 1.
    // 0 when nothing is loaded.
    int Draw();
    // Ends the animation at once; the current frame stays shown.
    void Stop();
    // Stops and empties the control (background white again).
    void Unload();
    // A GIF with more than one frame.
    bool IsAnimated() const { return isGif_ && frames_.size() > 1; }

    // How long a frame with this delay (hundredths of a second) is shown:
    // delays of 4 or less (and -1, no graphic control extension) show 100 ms.
    static int DelayMs(int delay) { return delay > 4 ? delay * 10 : 100; }

    bool IsReady() const { return ready_; }
    bool IsPlaying() const { return timer_.isActive(); }
    const std::vector<Frame> &Frames() const { return frames_; }
    int CurrentFrame() const { return current_; }
    // The off-screen picture the control paints.
    const QImage &Picture() const { return picture_; }
    QColor Background() const { return background_; }
    // The animation's timer (its interval is the current frame's delay).
    const QTimer &Timer() const { return timer_; }
    // What the timer runs when the current frame's delay is over: dispose of
    // the frame, show the next one and wait its delay.
    void Tick();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool LoadStill(const QByteArray &data);
    bool PrepareOffscreen();
    void RenderCurrent();
    void DisposeCurrent();

    bool isGif_ = false;
    bool ready_ = false;
    QImage still_;  // a non-animated picture, decoded
    std::vector<Frame> frames_;
    int current_ = 0;
    QSize size_;
    QColor background_{255, 255, 255};
    QImage picture_;  // off-screen picture
    QImage saved_;    // what lay under a frame with disposal method 3
    QTimer timer_;
};

#endif
