/*
 * Runs ImageMagick's convert and identify as child processes. Run sends input to stdin and returns
 * stdout, or empty if the program won't start, runs past 30 seconds or exits nonzero. Identify
 * reads one format line per frame.
 */
#include "magick.h"

#include <QProcess>

namespace magick {

namespace {

QByteArray Run(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted()) return {};
    process.write(input);
    // Ends stdin so the program sees end of input instead of waiting until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return {};
    return process.readAllStandardOutput();
}

}  // namespace

QByteArray Convert(const QStringList &args) { return Run("convert", args + QStringList{"gif:-"}); }

std::vector<FrameInfo> Identify(const QByteArray &gif)
{
    std::vector<FrameInfo> frames;
    const QString out = QString::fromUtf8(Run("identify", {"-format", "%T %D %X %Y %w %h\n", "gif:-"}, gif));
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        QStringList f = line.split(' ');
        if (f.size() != 6) continue;
        // A name's index is its disposal number: Background gives 2, and an unknown name gives -1.
        static const QStringList kDisposals = {"Undefined", "None", "Background", "Previous"};
        frames.push_back({f[0].toInt(), int(kDisposals.indexOf(f[1])), QRect(f[2].toInt(), f[3].toInt(), f[4].toInt(), f[5].toInt())});
    }
    return frames;
}

}  // namespace magick
