// What every window of the token watcher shares: its texts from the
// language table, its message boxes (caption: the text of "title") and its
// pictures, the Qt resources ":/tokenwatch/<id>.bmp" and "1017.gif".
//
//   twMessageBox(this, twText("save_cert_success"), QMessageBox::Information);
//   QImage items = twImage(1020);
#ifndef KESTA_TOKENWATCH_WINDOW_TEXTS_H
#define KESTA_TOKENWATCH_WINDOW_TEXTS_H

#include <QColor>
#include <QImage>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>

// The language text of key.
QString twText(const char *key);
// A modal box owned by owner (none: application-modal) with the text, the
// caption "title" and the icon, shown as plain text with control and
// bidirectional formatting characters escaped; object name "message". The
// button pressed.
int twMessageBox(QWidget *owner, const QString &text, QMessageBox::Icon icon);
// The picture of a resource id ("<id>.bmp"), null when there is none.
QImage twImage(int id);
// The path of a picture resource of the plug-in ("1017.gif").
QString twResourcePath(const char *name);
// A Windows colour reference 0x00BBGGRR.
inline QColor colorRef(uint32_t ref) { return QColor(ref & 0xFF, (ref >> 8) & 0xFF, (ref >> 16) & 0xFF); }
// Wipes the characters of a text that held a PIN, then empties it.
void wipeText(QString &text);
void wipeText(std::u16string &text);

// Suspends the drawing of a widget for a scope, in every outcome.
class NoRedraw {
public:
    explicit NoRedraw(QWidget *w) : w_(w) { w_->setUpdatesEnabled(false); }
    ~NoRedraw() { w_->setUpdatesEnabled(true); }
    NoRedraw(const NoRedraw &) = delete;
    NoRedraw &operator=(const NoRedraw &) = delete;

private:
    QWidget *w_;
};

#endif
