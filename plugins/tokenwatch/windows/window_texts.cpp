#include "window_texts.h"

#include "language.h"

#include <kesta/util.h>

static void InitTokenWatchResources() { Q_INIT_RESOURCE(tokenwatch_windows); }

QString twText(const char *key) { return QString::fromStdU16String(TokenWatchLanguage::Instance().getText(key)); }

int twMessageBox(QWidget *owner, const QString &text, QMessageBox::Icon icon)
{
    QMessageBox box(icon, twText("title"), text, QMessageBox::Ok, owner);
    box.setObjectName("message");
    return box.exec();
}

QString twResourcePath(const char *name)
{
    InitTokenWatchResources();
    return QStringLiteral(":/tokenwatch/") + QString::fromLatin1(name);
}

QImage twImage(int id) { return QImage(twResourcePath((std::to_string(id) + ".bmp").c_str())); }

void wipeText(QString &text)
{
    // A shared copy would keep the characters: detach first, then wipe.
    text.detach();
    if (!text.isEmpty()) kesta_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void wipeText(std::u16string &text)
{
    if (!text.empty()) kesta_cleanse(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}
