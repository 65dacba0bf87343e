// One Orvel per user. The first instance holds the named mutex
// "USBKEY_MANAGER_MUTEX_71E89F36-BB65-4686-9C94-525EF0C8393B" (a lock file in
// the user's runtime folder) for its whole life and listens on the local
// socket "<runtime>/Orvel-3EF05830-FD55-4f85-8B4E-EDA0DF031768.sock"; a later
// instance finds the mutex taken, asks the first one over that socket to
// show its main frame and ends. The runtime folder is the user's own (0700),
// so nobody else can reach the socket.
#ifndef KESTA_TRAY_SINGLE_INSTANCE_H
#define KESTA_TRAY_SINGLE_INSTANCE_H

#include <QObject>

#include <string>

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
    // The socket's path; empty when the runtime folder is unusable.
    static std::string SocketPath();

signals:
    // Another instance asked for the main frame.
    void ShowRequested();

private:
    kesta_named_mutex *mutex_ = nullptr;
    QLocalServer *server_ = nullptr;
};

#endif
