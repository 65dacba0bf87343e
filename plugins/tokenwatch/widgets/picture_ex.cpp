#include "picture_ex.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>

#include <cstdint>
#include <optional>

namespace {

// The kinds of blocks of a GIF89a stream.
enum class Block { Invalid, Application, Comment, GraphicControl, PlainText, Image, Trailer };

struct BlockInfo {
    Block kind = Block::Invalid;
    size_t length = 0;
};

// A GIF stream's bytes with every read kept inside them.
class GifData {
public:
    explicit GifData(const QByteArray &data) : data_(reinterpret_cast<const uint8_t *>(data.constData())), size_(size_t(data.size())) {}

    size_t size() const { return size_; }
    uint8_t byte(size_t at) const { return at < size_ ? data_[at] : 0; }
    uint16_t word(size_t at) const { return uint16_t(byte(at) | byte(at + 1) << 8); }

    // Length of the data sub-block chain at `at`, its terminating zero included;
    // nothing when the chain does not end inside the data.
    std::optional<size_t> Chain(size_t at) const
    {
        size_t length = 0;
        while (at < size_) {
            size_t sub = size_t(data_[at]) + 1;
            length += sub;
            if (sub == 1) return length;
            at += sub;
        }
        return std::nullopt;
    }

    // The block at `at`; Invalid when it is unknown or reaches past the data.
    BlockInfo At(size_t at) const
    {
        if (at >= size_) return {};
        std::optional<size_t> length;
        Block kind = Block::Invalid;
        auto withChain = [&](size_t head) {
            std::optional<size_t> chain = Chain(at + head);
            if (chain) length = head + *chain;
        };
        switch (data_[at]) {
        case 0x21:
            switch (byte(at + 1)) {
            case 0xFF: kind = Block::Application; withChain(14); break;
            case 0xFE: kind = Block::Comment; withChain(2); break;
            case 0xF9: kind = Block::GraphicControl; length = 8; break;
            case 0x01: kind = Block::PlainText; withChain(15); break;
            default: break;
            }
            break;
        case 0x2C: {
            kind = Block::Image;
            uint8_t packed = byte(at + 9);
            size_t table = (packed & 0x80) ? 3u << ((packed & 7) + 1) : 0;
            withChain(10 + table + 1);
            break;
        }
        case 0x3B: kind = Block::Trailer; length = 1; break;
        default: break;
        }
        if (!length || *length == 0 || at + *length > size_) return {};
        return {kind, *length};
    }

private:
    const uint8_t *data_;
    size_t size_;
};

bool IsGraphic(Block kind) { return kind == Block::Image || kind == Block::PlainText; }

// One frame's place in the stream and what its blocks say.
struct FrameSpan {
    size_t start = 0, end = 0;
    size_t imageAt = 0;  // the image descriptor
    int delay = -1;
    int disposal = 0;
    bool image = false;
    QRect rect;
};

// The next frame from `pos` (application and comment extensions before it
// skipped; a graphic control extension and the extensions up to its image
// belong to it); pos moves past it. Nothing at the trailer or an invalid block.
std::optional<FrameSpan> NextFrame(const GifData &gif, size_t &pos)
{
    BlockInfo block = gif.At(pos);
    while (block.kind == Block::Application || block.kind == Block::Comment) {
        pos += block.length;
        block = gif.At(pos);
    }
    if (block.kind == Block::Invalid || block.kind == Block::Trailer) return std::nullopt;
    FrameSpan span;
    span.start = pos;
    if (block.kind == Block::GraphicControl) {
        span.disposal = (gif.byte(pos + 3) >> 2) & 7;
        span.delay = gif.word(pos + 4);
        pos += block.length;
        block = gif.At(pos);
        while (!IsGraphic(block.kind)) {
            if (block.kind == Block::Invalid || block.kind == Block::Trailer) return std::nullopt;
            pos += block.length;
            block = gif.At(pos);
        }
    }
    if (block.kind == Block::Image) {
        span.image = true;
        span.imageAt = pos;
        span.rect = QRect(gif.word(pos + 1), gif.word(pos + 3), gif.word(pos + 5), gif.word(pos + 7));
    }
    pos += block.length;
    span.end = pos;
    return span;
}

void PutWord(QByteArray &data, qsizetype at, int value)
{
    data[at] = char(value & 0xFF);
    data[at + 1] = char(value >> 8 & 0xFF);
}

uint32_t Be32(const QByteArray &data, qsizetype at)
{
    const auto *p = reinterpret_cast<const uint8_t *>(data.constData()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A PNG with only the chunks a picture is drawn from (header, palette,
// transparency, image data, end), each whole; nothing when a chunk's length
// reaches past the data. The decoder allocates what a chunk claims before
// it reads it, and decompresses text and colour-profile chunks without a
// bound of ours: 44 bytes claiming a 2 GB text would make it take 2 GB.
std::optional<QByteArray> PlainPng(const QByteArray &data)
{
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (!data.startsWith(QByteArray(kSignature, 8))) return std::nullopt;
    QByteArray plain = data.left(8);
    for (qsizetype at = 8; at + 12 <= data.size();) {
        const qint64 length = Be32(data, at);
        if (length > data.size() - at - 12) return std::nullopt;
        const QByteArray type = data.mid(at + 4, 4);
        if (at == 8 && type != "IHDR") return std::nullopt;
        if (type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "IEND")
            plain += data.mid(at, qsizetype(length) + 12);
        if (type == "IEND") break;
        at += qsizetype(length) + 12;
    }
    return plain;
}

// Decodes a GIF (the control's own animations) or a PNG no larger than the
// control's screen bound; other formats, and pictures the decoder sizes
// larger, are not read.
QImage Decode(const QByteArray &data)
{
    QByteArray taken = data;
    if (!data.startsWith("GIF87a") && !data.startsWith("GIF89a")) {
        std::optional<QByteArray> png = PlainPng(data);
        if (!png) return {};
        taken = *png;
    }
    QBuffer buffer;
    buffer.setData(taken);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    if (format != "gif" && format != "png") return {};
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > CPictureEx::kMaxScreenSide || size.height() > CPictureEx::kMaxScreenSide)
        return {};
    return reader.read();
}

}  // namespace

CPictureEx::CPictureEx(QWidget *parent) : QWidget(parent)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &CPictureEx::Tick);
}

CPictureEx::~CPictureEx() { Stop(); }

int CPictureEx::LoadFromResource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return Load(file.readAll());
}

bool CPictureEx::LoadStill(const QByteArray &data)
{
    still_ = Decode(data);
    return !still_.isNull();
}

int CPictureEx::Load(const QByteArray &data)
{
    Unload();
    if (!data.startsWith("GIF87a") && !data.startsWith("GIF89a")) {
        if (!LoadStill(data)) return 0;
        size_ = still_.size();
        return PrepareOffscreen() ? 1 : (Unload(), 0);
    }
    isGif_ = true;
    GifData gif(data);
    uint8_t packed = gif.byte(10);
    size_t table = (packed & 0x80) ? 3u << ((packed & 7) + 1) : 0;
    size_ = QSize(gif.word(6), gif.word(8));
    const size_t header = 13 + table;
    if (size_.width() > kMaxScreenSide || size_.height() > kMaxScreenSide) return Unload(), 0;
    const QRect screen(QPoint(0, 0), size_);

    std::vector<FrameSpan> spans;
    QRect last;  // a plain-text frame keeps the place of the one before it
    for (size_t pos = header; spans.size() < size_t(kMaxFrames);) {
        std::optional<FrameSpan> span = NextFrame(gif, pos);
        if (!span) break;
        if (!span->image) span->rect = last;
        last = span->rect;
        spans.push_back(*span);
    }
    if (spans.empty()) return Unload(), 0;

    // Each frame is decoded alone at its own size: a GIF of the header with
    // the frame's size as its screen, the frame's blocks with the image at
    // the origin, and a trailer. Only the part inside the screen is kept.
    int64_t pixels = 0;
    for (const FrameSpan &span : spans) {
        // No decoder draws plain-text extensions: such a frame shows nothing.
        if (!span.image) continue;
        const QSize own = span.rect.size();
        const QRect shown = span.rect & screen;
        if (own.width() > kMaxScreenSide || own.height() > kMaxScreenSide || shown.isEmpty()) continue;
        pixels += int64_t(own.width()) * own.height();
        if (pixels > kMaxFramePixels) break;
        QByteArray single = data.left(qsizetype(header));
        PutWord(single, 6, own.width());
        PutWord(single, 8, own.height());
        QByteArray blocks = data.mid(qsizetype(span.start), qsizetype(span.end - span.start));
        const qsizetype image = qsizetype(span.imageAt - span.start);
        PutWord(blocks, image + 1, 0);
        PutWord(blocks, image + 3, 0);
        single += blocks;
        single += char(0x3B);
        QImage decoded = Decode(single);
        // A frame the decoder rejects is left out; the others play.
        if (decoded.isNull()) continue;
        Frame frame;
        frame.image = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied).copy(shown.translated(-span.rect.topLeft()));
        frame.rect = shown;
        frame.delay = span.delay;
        frame.disposal = span.disposal;
        frames_.push_back(std::move(frame));
    }
    if (frames_.empty()) return Unload(), 0;
    if (frames_.size() == 1) {
        // One image: a still picture of the screen's size.
        still_ = QImage(size_, QImage::Format_ARGB32_Premultiplied);
        still_.fill(Qt::transparent);
        QPainter painter(&still_);
        painter.drawImage(frames_.front().rect.topLeft(), frames_.front().image);
        painter.end();
        frames_.clear();
    }
    return PrepareOffscreen() ? 1 : (Unload(), 0);
}

bool CPictureEx::PrepareOffscreen()
{
    if (size_.isEmpty()) return false;
    resize(size_);
    picture_ = QImage(size_, QImage::Format_ARGB32_Premultiplied);
    if (picture_.isNull()) return false;
    background_ = palette().color(QPalette::Button);
    picture_.fill(palette().color(QPalette::Window));
    ready_ = true;
    return true;
}

int CPictureEx::Draw()
{
    if (!ready_) return 0;
    if (IsAnimated()) {
        if (!timer_.isActive()) {
            // A restart first clears what the frame shown last asked for.
            DisposeCurrent();
            RenderCurrent();
            timer_.start(DelayMs(frames_[size_t(current_)].delay));
        }
        return 0;
    }
    if (still_.isNull()) return 0;
    QPainter painter(&picture_);
    painter.drawImage(QRect(QPoint(0, 0), size_), still_);
    painter.end();
    update();
    return 1;
}

void CPictureEx::RenderCurrent()
{
    const Frame &frame = frames_[size_t(current_)];
    if (frame.disposal == 3) saved_ = picture_.copy(frame.rect);
    QPainter painter(&picture_);
    painter.drawImage(frame.rect.topLeft(), frame.image);
    painter.end();
    update();
}

void CPictureEx::DisposeCurrent()
{
    const Frame &frame = frames_[size_t(current_)];
    if (frame.disposal == 2) {
        QPainter painter(&picture_);
        painter.fillRect(frame.rect, background_);
    } else if (frame.disposal == 3 && !saved_.isNull()) {
        QPainter painter(&picture_);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(frame.rect.topLeft(), saved_);
        saved_ = QImage();
    }
}

void CPictureEx::Tick()
{
    if (!IsAnimated()) return;
    DisposeCurrent();
    if (++current_ >= int(frames_.size())) {
        current_ = 0;
        picture_.fill(background_);
    }
    RenderCurrent();
    timer_.start(DelayMs(frames_[size_t(current_)].delay));
}

void CPictureEx::Stop() { timer_.stop(); }

void CPictureEx::Unload()
{
    Stop();
    isGif_ = false;
    ready_ = false;
    still_ = QImage();
    frames_.clear();
    current_ = 0;
    size_ = QSize();
    background_ = QColor(255, 255, 255);
    picture_ = QImage();
    saved_ = QImage();
}

void CPictureEx::paintEvent(QPaintEvent *)
{
    if (picture_.isNull()) return;
    QPainter painter(this);
    painter.drawImage(0, 0, picture_);
}
