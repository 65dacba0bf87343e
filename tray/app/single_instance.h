// One Orvel per user. The first instance holds, for its whole life, the named
// mutex "USBKEY_MANAGER_MUTEX_71E89F36-BB65-4686-9C94-525EF0C8393B" (a lock
// file in the user's runtime folder) and a lock on "<user data>/ORVEL/Orvel.lock",
// so that a start with another runtime folder but the same user data is a
// later instance too. It listens on the local socket
// "<runtime>/Orvel-3EF05830-FD55-4f85-8B4E-EDA0DF031768.sock" and writes that
// path into the lock file; a later instance finds either lock taken, asks the
// first one over the socket named there (its own user's socket only) to show
// its main frame and ends. The runtime folder is the user's own (0700), so
// nobody else can reach the socket; without a runtime folder the socket is
// "<user data>/ORVEL/Orvel.sock" and the user's lock alone decides. A socket
// path too long for a socket address is bound and reached through its
// opened folder. What goes wrong is kept for the log, which is not set up
// yet when the instance is claimed.
#ifndef KESTA_TRAY_SINGLE_INSTANCE_H
#define KESTA_TRAY_SINGLE_INSTANCE_H

#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QLocalServer;
struct kesta_named_mutex;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // true when this process is the user's first instance (then it listens);
    // false after asking the first one to show its frame (or failing to).
    bool Claim();
    // The socket's path; empty when neither the runtime folder nor the
    // user's data folder is usable.
    static std::string SocketPath();
    // The warnings of Claim, for the log once it is set up.
    const std::vector<std::string> &Warnings() const { return warnings_; }

    // A socket path as the socket calls take it: the path itself, or the
    // path through the opened folder when it is too long; empty when it
    // cannot be reached.
    class Address {
    public:
        explicit Address(const std::string &path);
        ~Address();
        Address(const Address &) = delete;
        Address &operator=(const Address &) = delete;
        const QString &Name() const { return name_; }

    private:
        int folder_ = -1;
        QString name_;
    };

signals:
    // Another instance asked for the main frame.
    void ShowRequested();

private:
    kesta_named_mutex *mutex_ = nullptr;
    int userLock_ = -1;  // descriptor holding the user data's lock
    QLocalServer *server_ = nullptr;
    std::unique_ptr<Address> address_;  // the server's, kept while it listens
    std::vector<std::string> warnings_;
};

#endif
