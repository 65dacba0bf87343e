/*
 * Gives the token watcher's windows their language texts, plain-text message boxes, resource
 * images and PIN wiping.
 */
#include "window_texts.h"

#include "language.h"
#include "text_fit.h"

#include <kesta/util.h>

// Registers the plug-in's compiled Qt resources; twResourcePath runs it before each path it
// builds.
static void InitTokenWatchResources() { Q_INIT_RESOURCE(tokenwatch_windows); }

QString twText(const char *key) { return QString::fromStdU16String(TokenWatchLanguage::Instance().getText(key)); }

int twMessageBox(QWidget *owner, const QString &text, QMessageBox::Icon icon)
{
    // Texts come from language files and certificates: never markup.
    QMessageBox box(icon, VisibleText(twText("title")), VisibleText(text), QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.setObjectName("message");
    return box.exec();
}

QString twResourcePath(const char *name)
{
    InitTokenWatchResources();
    return QStringLiteral(":/tokenwatch/") + QString::fromLatin1(name);
}

// Id 1020 names ":/tokenwatch/1020.bmp"; a missing resource gives a null image.
QImage twImage(int id) { return QImage(twResourcePath((std::to_string(id) + ".bmp").c_str())); }

void wipeText(QString &text)
{
    // A shared copy would keep the characters: detach first, then wipe.
    text.detach();
    // The count is in bytes, two per QChar.
    if (!text.isEmpty()) kesta_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void wipeText(std::u16string &text)
{
    if (!text.empty()) kesta_cleanse(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}
