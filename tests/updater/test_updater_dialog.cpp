// The updater's window driven as a user would, against local Python HTTP
// and HTTPS servers that answer fixed server.xml files and serve packages:
// the list, the description address, Update, the question, the digest check
// and the start of a test package that writes a marker file.
#include "updater/package.h"
#include "updater/texts.h"
#include "updater/updater_dialog.h"
#include "updater/xmlparse.h"

#include "support/local_server.h"
#include "support/processes.h"
#include "support/x_display.h"
#include "support/qt_support.h"
#include "support/user_script.h"
#include "updater_test.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using kesta::updater::UpdaterDialog;
using kesta::updater::UpdaterSettings;

namespace {

struct Offer {
    std::string name, uid, version, url, descript, hash;
};

class UpdaterWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(kesta_test::temp_dir() + "/peer");
        std::filesystem::create_directories(*dir_);
        const std::string &d = *dir_;
        kesta_test::make_local_tls(d);
        http_ = new kesta_test::LocalServer({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", d},
                                            "PORT ", "PORT ");
        https_ = new kesta_test::LocalServer({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py",
                                              d, d + "/server.pem", d + "/server.key"},
                                             "PORT ", "PORT ");
        // The package: a program that writes its marker.
        marker_ = new std::string(d + "/marker");
        kesta_test::write_file(d + "/package.sh", "#!/bin/sh\necho started > '" + *marker_ + "'\n");
        digest_ = new std::string(kesta_test::run_ok({"sha256sum", "-b", d + "/package.sh"}).substr(0, 64));
    }
    static void TearDownTestSuite()
    {
        delete http_;
        delete https_;
        delete dir_;
        delete marker_;
        delete digest_;
    }

    void SetUp() override
    {
        if (!http_->started() || !https_->started())
            GTEST_FAIL() << "the Python HTTP(S) server did not start: " << http_->log() << https_->log();
        updater_test::clear_products();
        updater_test::set_text("Software\\KESTA\\updater", "updateversion", "1.5");
        updater_test::add_product("Sign", "Cert Sign", "kesta-sign", "1.0");
        updater_test::set_text("SOFTWARE\\KESTA\\URL", "CAFile", *dir_ + "/ca.pem");
        std::filesystem::remove(*marker_);
        std::filesystem::remove(*dir_ + "/downloads.log");
        kesta::updater::updater_texts().LoadFile({});
    }

    static std::string base(const std::string &scheme)
    {
        return scheme + "://127.0.0.1:" + std::to_string((scheme == "https" ? https_ : http_)->port());
    }

    // server.xml with these offers, served at /file/<name> of the scheme's
    // server, and updater.ini naming it.
    static UpdaterSettings serve(const std::string &scheme, const std::vector<Offer> &offers,
                                 const std::string &ownUid = "", int sleep = 0)
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updateinfo><updateversion>2.0</updateversion>"
                          "<softwares>";
        for (const Offer &o : offers)
            xml += "<software><name>" + o.name + "</name><uid>" + o.uid + "</uid><version>" + o.version +
                   "</version><url>" + o.url + "</url><descript>" + o.descript +
                   "</descript><hash><algorithm>sha256</algorithm><value>" + o.hash + "</value></hash></software>";
        xml += "</softwares></updateinfo>\n";
        static int count = 0;
        std::string name = "server" + std::to_string(++count) + ".xml";
        kesta_test::write_file(*dir_ + "/" + name, xml);
        std::string ini = kesta_test::temp_dir() + "/updater" + std::to_string(count) + ".ini";
        kesta_test::write_file(ini, "[SLEEP]\nsecond=" + std::to_string(sleep) + "\n[SERVER]\nurl=" + base(scheme) +
                                        "/file/" + name + "\n[UPDATER]\nuid=" + ownUid + "\n");
        return UpdaterSettings(ini);
    }

    static Offer package(const std::string &scheme, const std::string &uid, const std::string &hash)
    {
        return {"Cert Sign", uid, "2.0", base(scheme) + "/dl/package.sh", base(scheme) + "/sign.html", hash};
    }

    static QTreeWidget *list(UpdaterDialog &d) { return d.findChild<QTreeWidget *>("1000"); }

    static void select_rows(UpdaterDialog &d, std::initializer_list<int> rows)
    {
        QTreeWidget *l = list(d);
        l->clearSelection();
        for (int row : rows) {
            QRect r = l->visualItemRect(l->topLevelItem(row));
            QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::ControlModifier, r.center());
        }
    }

    // Presses Update and answers the boxes that open in turn with OK,
    // recording their texts (and in *bars the progress bar's value under
    // each); returns when the download has ended and the boxes are answered.
    static std::vector<std::string> update_and_answer(UpdaterDialog &d, size_t boxes, const std::string &shot = {},
                                                      std::vector<int> *bars = nullptr)
    {
        std::vector<std::string> texts;
        uitest::UserScript script;
        for (size_t i = 0; i < boxes; ++i)
            script.add([&texts, &d, i, shot, bars] {
                QMessageBox *box = uitest::message_box();
                if (!box) return false;
                texts.push_back(box->text().toStdString());
                if (bars) bars->push_back(d.findChild<QProgressBar *>("1006")->value());
                if (!shot.empty()) kesta_test::save_screenshot(box, shot + std::to_string(i));
                if (!shot.empty() && bars) kesta_test::save_screenshot(&d, shot + std::to_string(i) + "_window");
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
                return true;
            });
        script.start();  // before the press: a box it opened at once is answered too
        QTest::mouseClick(d.findChild<QPushButton *>("1"), Qt::LeftButton);
        EXPECT_TRUE(d.findChild<QProgressBar *>("1006")->isVisible());
        EXPECT_FALSE(list(d)->isEnabled());
        EXPECT_TRUE(QTest::qWaitFor([&] { return script.done() && list(d)->isEnabled(); }, 20000));
        EXPECT_EQ(dialogs_opened(), std::vector<std::string>{});
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        return texts;
    }

    // Runs what, then delivers the events queued so far and those they queue
    // in turn: two rounds take a download's message and the box it queues,
    // a third what that box queued. Every dialog that opens meanwhile is
    // closed, and its text (a box's) or title returned. So a box that should
    // not come is found without waiting for it, and cannot hold the test in
    // its own event loop.
    static std::vector<std::string> dialogs_opened(const std::function<void()> &what = {})
    {
        std::vector<std::string> seen;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&seen] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog) return;
            auto *box = qobject_cast<QMessageBox *>(dialog);
            seen.push_back((box ? box->text() : dialog->windowTitle()).toStdString());
            dialog->done(0);
        });
        closer.start(5);
        if (what) what();
        for (int round = 0; round < 3; ++round) QCoreApplication::sendPostedEvents();
        return seen;
    }

    // true when no task holds the partial file locked: its worker has let go.
    static bool partial_free(const std::string &partial)
    {
        int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    static bool package_ran(UpdaterDialog &d)
    {
        if (d.startedPackage() > 0) {
            int status = 0;
            ::waitpid(d.startedPackage(), &status, 0);
        }
        return std::filesystem::exists(*marker_);
    }

    static std::string *dir_, *marker_, *digest_;
    static kesta_test::LocalServer *http_, *https_;
};

std::string *UpdaterWindow::dir_, *UpdaterWindow::marker_, *UpdaterWindow::digest_;
kesta_test::LocalServer *UpdaterWindow::http_, *UpdaterWindow::https_;

const char kQuestion[] = "文件已下载完成，现在进行安装？";

}  // namespace

TEST_F(UpdaterWindow, FailedCheckShowsNothing)
{
    std::string ini = kesta_test::temp_dir() + "/failing.ini";
    kesta_test::write_file(ini, "[SERVER]\nurl=" + base("http") + "/status/404\n");
    UpdaterDialog d{UpdaterSettings(ini), true};
    EXPECT_FALSE(d.start());
    EXPECT_FALSE(d.isVisible());
}

TEST_F(UpdaterWindow, ListAndDescription)
{
    UpdaterDialog d{serve("http", {package("http", "kesta-sign", *digest_),
                                   {"Other", "other", "0.9", base("http") + "/dl/x", "file:///etc/passwd", ""},
                                   {"Cert Sign", "kesta-sign", "2.1", base("http") + "/dl/y", base("http") + "/third.html", ""}}),
                    true};
    EXPECT_FALSE(d.isVisible());
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.windowTitle().toStdString(), "KESTA软件更新");
    QTreeWidget *l = list(d);
    QTreeWidgetItem *header = l->headerItem();
    EXPECT_EQ(header->text(0).toStdString(), "软件名称");
    EXPECT_EQ(header->text(1).toStdString(), "当前版本");
    EXPECT_EQ(header->text(2).toStdString(), "最新版本");
    EXPECT_EQ(l->header()->sectionSize(0), 250);
    ASSERT_EQ(l->topLevelItemCount(), 3);
    const char *rows[3][3] = {{"Cert Sign", "1.0", "2.0"}, {"Other", "未安装", "0.9"}, {"Cert Sign", "1.0", "2.1"}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(l->topLevelItem(r)->text(c).toStdString(), rows[r][c]) << r << c;
    EXPECT_EQ(d.findChild<QPushButton *>("1")->text().toStdString(), "更新");
    EXPECT_EQ(d.findChild<QPushButton *>("2")->text().toStdString(), "取消");
    EXPECT_FALSE(d.findChild<QProgressBar *>("1006")->isVisible());
    // The first row's page at start; the highest selected row's page after a selection.
    EXPECT_EQ(d.descriptionAddress().toStdString(), base("http") + "/sign.html");
    select_rows(d, {0, 2});
    EXPECT_EQ(l->selectedItems().size(), 2);
    EXPECT_EQ(d.descriptionAddress().toStdString(), base("http") + "/third.html");
    EXPECT_NE(d.findChild<QTextBrowser *>("1005")->toPlainText().toStdString().find("/third.html"), std::string::npos);
    kesta_test::save_screenshot(&d);
    // A page that is not on http or https is not shown.
    select_rows(d, {1});
    EXPECT_TRUE(d.descriptionAddress().isEmpty());
}

TEST_F(UpdaterWindow, VerifiedPackageStarts)
{
    // Rows 1 and 3 selected: row 3's package is downloaded.
    UpdaterDialog d{serve("https", {{"Other", "other", "0.9", base("https") + "/dl/none", "", ""},
                                    package("https", "not-this", std::string(64, '0')),
                                    package("https", "kesta-sign", *digest_)}),
                    true};
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(d.check().answerVerified());
    select_rows(d, {0, 2});
    QSignalSpy finished(&d, &QDialog::finished);
    // The package comes before any percent message: the bar is full under
    // the question all the same.
    std::vector<int> bars;
    std::vector<std::string> texts = update_and_answer(d, 1, "question", &bars);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], kQuestion);
    EXPECT_EQ(bars, std::vector<int>{100});
    EXPECT_TRUE(package_ran(d));
    EXPECT_EQ(kesta_test::read_text(*dir_ + "/downloads.log").substr(0, 16), "/dl/package.sh||");
    // Another uid than the updater's own: the updater stays.
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(UpdaterWindow, OwnPackageEndsTheUpdater)
{
    UpdaterDialog d{serve("https", {package("https", "kesta-updater", *digest_)}, "kesta-updater"), true};
    ASSERT_TRUE(d.start());
    select_rows(d, {0});
    QSignalSpy finished(&d, &QDialog::finished);
    update_and_answer(d, 1);
    EXPECT_TRUE(package_ran(d));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
}

TEST_F(UpdaterWindow, UnverifiedListIsCheckedButNotStarted)
{
    // The list came over plain http: the package (here over https) is
    // downloaded and checked, and the user is told why it does not run.
    UpdaterDialog d{serve("http", {package("https", "kesta-sign", *digest_)}), true};
    ASSERT_TRUE(d.start());
    EXPECT_FALSE(d.check().answerVerified());
    select_rows(d, {0});
    std::vector<std::string> texts = update_and_answer(d, 2, "unverified");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], kQuestion);
    EXPECT_EQ(texts[1], kesta::updater::Utf8(kesta::updater::updater_texts().Text("string_package_not_started_unverified")));
    EXPECT_FALSE(package_ran(d));
}

TEST_F(UpdaterWindow, DigestMustMatchExactly)
{
    std::string upper = *digest_;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string &hash : {upper, std::string(), std::string(64, 'a')}) {
        SCOPED_TRACE(hash);
        UpdaterDialog d{serve("https", {package("http", "kesta-sign", hash)}), true};
        ASSERT_TRUE(d.start());
        select_rows(d, {0});
        // The question, then the word that the download was damaged.
        std::vector<std::string> texts = update_and_answer(d, 2, hash.empty() ? "damaged" : "");
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], kesta::updater::Utf8(kesta::updater::updater_texts().Text("string_package_damaged")));
        EXPECT_FALSE(package_ran(d));
        EXPECT_EQ(d.startedPackage(), -1);
        EXPECT_FALSE(std::filesystem::exists(kesta::updater::PackagePath(u"kesta-sign")));
    }
}

// The description page opens in the user's browser, started in a clean
// signal state and reaped by the updater once it ends.
TEST_F(UpdaterWindow, BrowserStartsWithDefaultSignalsAndIsReaped)
{
    std::string bin = *dir_ + "/bin", report = *dir_ + "/browser";
    std::filesystem::create_directories(bin);
    std::filesystem::remove(report);
    kesta_test::write_file(bin + "/xdg-open",
                           std::string("#!") + kesta_test::python() + "\n"
                           "import os, signal, sys\n"
                           "skip = (signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE, signal.SIGXFSZ)\n"
                           "ignored = [s.name for s in signal.Signals if s not in skip and "
                           "signal.getsignal(s) == signal.SIG_IGN]\n"
                           "blocked = [s.name for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])]\n"
                           "with open('" + report + ".tmp', 'w') as f:\n"
                           "    f.write('%d\\n%s\\nignored %s\\nblocked %s\\n' % (os.getpid(), sys.argv[1:], "
                           "' '.join(sorted(ignored)), ' '.join(sorted(blocked))))\n"
                           "os.rename('" + report + ".tmp', '" + report + "')\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    UpdaterDialog d{serve("http", {package("http", "kesta-sign", *digest_)}), true};
    ASSERT_TRUE(d.start());
    struct sigaction ignore {}, oldHup {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &oldHup);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
    emit d.findChild<QTextBrowser *>("1005")->anchorClicked(QUrl(QString::fromStdString(base("http") + "/sign.html")));
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(report); }, 20000));
    std::string text = kesta_test::read_text(report);
    std::string pid = text.substr(0, text.find('\n'));
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              "['" + base("http") + "/sign.html']\nignored \nblocked \n");
    // Once it has ended, no zombie of it is left.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 10000)) << pid;
}

// The button beside the progress bar stops a download: the transfer ends
// (no task holds the partial file any more, and it keeps what came), the
// window is given back and no question follows. The server sends the first
// bytes and then nothing until the client goes, so the stop lands part-way.
TEST_F(UpdaterWindow, CancelStopsTheDownload)
{
    Offer held = package("https", "kesta-sign", *digest_);
    held.url += "?stall=2";
    UpdaterDialog d{serve("https", {held}), true};
    ASSERT_TRUE(d.start());
    select_rows(d, {0});
    auto *stop = d.findChild<QPushButton *>("download_cancel");
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(stop->isVisible());
    QTest::mouseClick(d.findChild<QPushButton *>("1"), Qt::LeftButton);
    EXPECT_TRUE(stop->isVisible());
    EXPECT_EQ(stop->text().toStdString(), "取消下载");
    std::string partial = kesta::updater::PackagePath(u"kesta-sign") + ".df!";
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(partial) &&
                                             std::filesystem::file_size(partial) >= 2; }, 10000));
    EXPECT_FALSE(partial_free(partial));
    kesta_test::save_screenshot(&d);
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_FALSE(stop->isVisible());
    EXPECT_TRUE(list(d)->isEnabled());
    EXPECT_TRUE(d.findChild<QPushButton *>("1")->isEnabled());
    EXPECT_TRUE(partial_free(partial));
    EXPECT_EQ(std::filesystem::file_size(partial), 2u);
    EXPECT_EQ(dialogs_opened(), std::vector<std::string>{});
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(package_ran(d));
}

// The server goes away at 30 % of the package: the bar, which had moved,
// goes back to 0, a box says that the download failed, and the list and
// Update are given back. (The user's own stop says nothing: CancelStopsTheDownload.)
// The server holds its answer after 1,000 bytes until more than the half
// second has passed after which a transfer reports its percent, and after
// 3,000 until the bar has moved; then it breaks off.
TEST_F(UpdaterWindow, FailedDownloadIsSaid)
{
    kesta_test::write_file(*dir_ + "/big.bin", std::string(10000, 'p'));
    const std::string more = *dir_ + "/gate-more", cut_off = *dir_ + "/gate-cut";
    std::filesystem::remove(more);
    std::filesystem::remove(cut_off);
    Offer cut = package("http", "kesta-sign", *digest_);
    cut.url = base("http") + "/dl/big.bin?cut=3000&amp;gate=1000:gate-more&amp;gate=3000:gate-cut";
    UpdaterDialog d{serve("http", {cut}), true};
    ASSERT_TRUE(d.start());
    select_rows(d, {0});
    auto *bar = d.findChild<QProgressBar *>("1006");
    std::vector<std::string> texts;
    uitest::UserScript script;
    script.add([&] {
        QMessageBox *box = uitest::message_box();
        if (!box) return false;
        texts.push_back(box->text().toStdString());
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(bar->value(), 0);
        kesta_test::save_screenshot(box, "box");
        kesta_test::save_screenshot(&d, "window");
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        return true;
    });
    script.start();
    QTest::mouseClick(d.findChild<QPushButton *>("1"), Qt::LeftButton);
    std::string partial = kesta::updater::PackagePath(u"kesta-sign") + ".df!";
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(partial) &&
                                             std::filesystem::file_size(partial) >= 1000; }, 10000));
    // Time passes, not a hope: the transfer began before these bytes were
    // written, so the next ones come more than 500 ms after its beginning.
    QTest::qWait(600);
    kesta_test::write_file(more, std::string());
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() > 0; }, 10000)) << "the bar never moved";
    kesta_test::write_file(cut_off, std::string());
    EXPECT_TRUE(QTest::qWaitFor([&] { return script.done() && list(d)->isEnabled(); }, 20000));
    EXPECT_EQ(dialogs_opened(), std::vector<std::string>{});
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(texts, std::vector<std::string>{
                         kesta::updater::Utf8(kesta::updater::updater_texts().Text("string_file_down_failed"))});
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(d.findChild<QPushButton *>("1")->isEnabled());
    EXPECT_FALSE(d.findChild<QPushButton *>("download_cancel")->isVisible());
    EXPECT_FALSE(package_ran(d));
}

// Under a Chinese locale the install question's OK and Cancel are in the
// words of Qt's translation file (read by lconvert), loaded with the
// updater's own texts.
TEST_F(UpdaterWindow, StandardButtonsInTheUsersLanguage)
{
    const std::string qm = kesta_test::qt_translations_dir() + "/qtbase_zh_CN.qm";
    const std::vector<std::string> expected = {kesta_test::qt_translation(qm, "QPlatformTheme", "OK"),
                                               kesta_test::qt_translation(qm, "QPlatformTheme", "Cancel")};
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    const char *lang = getenv("LANG");
    const std::string oldLang = lang ? lang : "C";
    setenv("LANG", "zh_CN.UTF-8", 1);
    kesta::updater::LoadUpdaterTexts();
    UpdaterDialog d{serve("https", {package("https", "kesta-sign", *digest_)}), true};
    ASSERT_TRUE(d.start());
    select_rows(d, {0});
    std::vector<std::string> buttons;
    uitest::UserScript script;
    script.add([&] {
        QMessageBox *box = uitest::message_box(QMessageBox::Cancel);
        if (!box || !box->button(QMessageBox::Ok)) return false;
        buttons = {box->button(QMessageBox::Ok)->text().toStdString(),
                   box->button(QMessageBox::Cancel)->text().toStdString()};
        kesta_test::save_screenshot(box);
        QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
        return true;
    });
    script.start();
    QTest::mouseClick(d.findChild<QPushButton *>("1"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return script.done() && list(d)->isEnabled(); }, 20000));
    setenv("LANG", oldLang.c_str(), 1);
    kesta::updater::LoadUpdaterTexts();
    EXPECT_EQ(buttons, expected);
    EXPECT_FALSE(package_ran(d));
}

TEST_F(UpdaterWindow, RefusedRowsDownloadNothing)
{
    UpdaterDialog d{serve("https", {package("https", "../escape", *digest_), package("https", "..", *digest_),
                                    {"Local", "local", "1", "file://" + *dir_ + "/package.sh", "", *digest_},
                                    {"Ftp", "ftp", "1", "ftp://127.0.0.1/package.sh", "", *digest_}}),
                    true};
    ASSERT_TRUE(d.start());
    for (int row = 0; row < 4; ++row) {
        select_rows(d, {row});
        QTest::mouseClick(d.findChild<QPushButton *>("1"), Qt::LeftButton);
        EXPECT_FALSE(d.findChild<QProgressBar *>("1006")->isVisible()) << row;
        EXPECT_TRUE(list(d)->isEnabled());
    }
    // No row selected: nothing either.
    list(d)->clearSelection();
    QTest::mouseClick(d.findChild<QPushButton *>("1"), Qt::LeftButton);
    EXPECT_FALSE(d.findChild<QProgressBar *>("1006")->isVisible());
    EXPECT_TRUE(list(d)->isEnabled());
    // A download is started, and its bar shown, within the click: none was.
    EXPECT_FALSE(std::filesystem::exists(*dir_ + "/downloads.log"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(kesta::updater::PackagePath(u"x")).parent_path().parent_path() / "escape.exe"));
}

TEST_F(UpdaterWindow, HidingAndTheNotificationArea)
{
    UpdaterDialog d{serve("http", {package("http", "kesta-sign", *digest_)}), true};
    ASSERT_TRUE(d.start());
    QSignalSpy finished(&d, &QDialog::finished);
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
    d.trayClicked();
    EXPECT_TRUE(d.isVisible());
    d.close();
    EXPECT_FALSE(d.isVisible());
    QTest::mouseClick(d.findChild<QPushButton *>("1"), Qt::LeftButton);  // hidden: nothing
    d.trayClicked();
    EXPECT_TRUE(d.isVisible());
    d.trayClicked();
    EXPECT_FALSE(d.isVisible());
    // The menu: texts looked up when it opens; restore, then exit.
    QMenu *menu = d.trayMenu();
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow();
    QAction *restore = menu->findChild<QAction *>("32773");
    QAction *exit = menu->findChild<QAction *>("32774");
    ASSERT_TRUE(restore && exit);
    EXPECT_EQ(restore->text().toStdString(), "还原");
    EXPECT_EQ(exit->text().toStdString(), "退出");
    restore->trigger();
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(finished.count(), 0);
    exit->trigger();
    EXPECT_EQ(finished.count(), 1);

    // Without a notification area, closing ends the program.
    UpdaterDialog alone{serve("http", {package("http", "kesta-sign", *digest_)}), false};
    ASSERT_TRUE(alone.start());
    QSignalSpy ended(&alone, &QDialog::finished);
    QTest::keyClick(&alone, Qt::Key_Escape);
    EXPECT_EQ(ended.count(), 1);
}

// The about box opens by the system menu's command (its low four bits do
// not count), by F1 and from the notification-area icon's menu, with the
// texts of its template; OK closes it.
TEST_F(UpdaterWindow, AboutBox)
{
    UpdaterDialog d{serve("http", {package("http", "kesta-sign", *digest_)}), true};
    ASSERT_TRUE(d.start());
    emit d.trayMenu()->aboutToShow();
    QAction *entry = d.trayMenu()->findChild<QAction *>("16");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text().toStdString(), "关于 kesta_updater_exe(&A)...");
    const struct {
        const char *name;
        std::function<void()> open;
    } ways[] = {
        {"command", [&] { d.systemCommand(0x10 | 0x3); }},
        {"key",
         [&] {
             d.activateWindow();
             EXPECT_TRUE(QTest::qWaitForWindowActive(&d));
             QTest::keyClick(&d, Qt::Key_F1);
         }},
        {"menu", [&] { entry->trigger(); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        std::vector<std::string> seen;
        uitest::UserScript script;
        script.add([&seen, &way] {
            QWidget *box = QApplication::activeModalWidget();
            if (!box || box->objectName() != "100") return false;
            seen.push_back(box->windowTitle().toStdString());
            for (QLabel *label : box->findChildren<QLabel *>())
                if (!label->text().isEmpty()) seen.push_back(label->text().toStdString());
            auto *ok = box->findChild<QPushButton *>("1");
            if (!ok) return false;
            seen.push_back(ok->text().toStdString());
            if (std::string(way.name) == "command") kesta_test::save_screenshot(box);
            QTest::mouseClick(ok, Qt::LeftButton);
            return true;
        });
        script.start();
        way.open();
        EXPECT_TRUE(QTest::qWaitFor([&] { return script.done() && !QApplication::activeModalWidget(); }, 10000));
        EXPECT_EQ(seen, (std::vector<std::string>{"关于 kesta_updater_exe", "kesta_updater_exe 1.0 版", "确定"}));
    }
    // Other system commands do not open it.
    EXPECT_EQ(dialogs_opened([&] { d.systemCommand(0xF060); }), std::vector<std::string>{});
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(UpdaterWindow, LanguageFile)
{
    std::string file = kesta_test::temp_dir() + "/2052.lng";
    std::string longTitle(120, 'T');
    kesta_test::write_file(file, "\xEF\xBB\xBFstring_updater_dlg_title = " + longTitle +
                                     "\nstring_software_no_install = not installed\n"
                                     "string_updater_exedlg_ok_button = Update\n");
    ASSERT_EQ(kesta::updater::updater_texts().LoadFile(file), 1);
    UpdaterDialog d{serve("http", {{"Other", "other", "0.9", base("http") + "/dl/x", "", ""}}), true};
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.windowTitle().toStdString(), "KESTA软件更新");  // 120 characters do not fit: the default stays
    EXPECT_EQ(list(d)->topLevelItem(0)->text(1).toStdString(), "not installed");
    EXPECT_EQ(d.findChild<QPushButton *>("1")->text().toStdString(), "Update");
    kesta_test::save_screenshot(&d);
}

TEST_F(UpdaterWindow, SleepBeforeTheCheck)
{
    UpdaterDialog d{serve("http", {package("http", "kesta-sign", *digest_)}, "", 1), true};
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(d.start());
    EXPECT_GE(timer.elapsed(), 1000);
}

TEST(UpdaterProgram, EndsSilentlyWithoutAServer)
{
    // The build folder holds no updater.ini: the check fails at the address,
    // the program ends at once without a window, and the log says why.
    std::string out;
    EXPECT_EQ(kesta_test::run({KESTA_UPDATER_EXE}, &out), 0);
    EXPECT_NE(updater_test::log_text().find("ERROR AfxParseURL error"), std::string::npos);
}

// Without any display the updater says so in one line and fails, instead of
// aborting inside Qt.
TEST(UpdaterProgram, NoDisplayIsSaidInOneLine)
{
    kesta_test::expect_refused_without_display(KESTA_UPDATER_EXE, "kesta_updater");
}

// DISPLAY names a server that does not answer: one line names it and the
// updater fails, instead of aborting inside Qt.
TEST(UpdaterProgram, DisplayThatDoesNotAnswerIsSaidInOneLine)
{
    const std::string display = kesta_test::unserved_x_display();
    ASSERT_FALSE(display.empty());
    kesta_test::expect_refused_for_display(KESTA_UPDATER_EXE, "kesta_updater", display);
}

// The description address is outside input too. One that holds characters
// which hide or reorder what is shown of it (a right-to-left override makes
// "https://evil.example/" with a reversed tail read as a bank's address) is
// neither shown nor followed; an address in letters of other scripts is
// shown as written.
TEST_F(UpdaterWindow, DescriptionAddressWithHiddenCharacters)
{
    struct Case {
        const char *name;
        std::string descript;  // as written in server.xml
        std::string shown;     // the address shown, empty: none
    } cases[] = {
        {"right-to-left override", "https://evil.example/&#x202E;lmth.setadpu/moc.elpmaxe-knab//:sptth", ""},
        {"right-to-left isolate", base("http") + "/&#x2067;lmth.x&#x2069;", ""},
        {"zero-width space", base("http") + "/sign&#x200B;.html", ""},
        {"C1 control", base("http") + "/sign&#x85;.html", ""},
        {"letters of other scripts", base("http") + "/b\xC3\xBC" "cher-\xE8\xAF\x81.html",
         base("http") + "/b\xC3\xBC" "cher-\xE8\xAF\x81.html"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Offer offer = package("http", "kesta-sign", *digest_);
        offer.descript = c.descript;
        UpdaterDialog d{serve("http", {offer}), true};
        ASSERT_TRUE(d.start());
        auto *view = d.findChild<QTextBrowser *>("1005");
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(d.descriptionAddress().toStdString(), c.shown);
        EXPECT_EQ(view->toPlainText().toStdString(), c.shown);
        EXPECT_EQ(view->toHtml().indexOf("evil.example"), -1);
        kesta_test::save_screenshot(&d, std::string("description_") + std::to_string(&c - cases));
    }
}

// The server's list and the language file are outside input: markup is
// shown as written, and line breaks, NULs and characters that reorder text
// are shown escaped, in the list and in the boxes.
TEST_F(UpdaterWindow, OutsideTextsAreShownLiterally)
{
    std::string file = kesta_test::temp_dir() + "/hostile.lng";
    kesta_test::write_file(file, "\xEF\xBB\xBFstring_file_down_finish_is_install_now = <b>install</b>\xE2\x80\xAE" "exe.pdf?\n"
                                 "string_package_not_started_unverified = <img src=a>not run\n");
    ASSERT_EQ(kesta::updater::updater_texts().LoadFile(file), 1);
    Offer hostile = package("http", "kesta-sign", *digest_);
    hostile.name = "&lt;h1&gt;x&lt;/h1&gt;&lt;img src=a&gt;";
    hostile.version = "2.0&#x202E;&#10;beta";
    UpdaterDialog d{serve("http", {hostile}), true};
    ASSERT_TRUE(d.start());
    QTreeWidgetItem *row = list(d)->topLevelItem(0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(0).toStdString(), "<h1>x</h1><img src=a>");
    EXPECT_EQ(row->text(2).toStdString(), "2.0\\u202E\\x0Abeta");
    kesta_test::save_screenshot(&d, "hostile_list");

    // The question, then the refusal (the list came over plain http).
    std::vector<std::string> texts;
    std::vector<Qt::TextFormat> formats;
    uitest::UserScript answer;
    for (size_t i = 0; i < 2; ++i)
        answer.add([&texts, &formats, i] {
            QMessageBox *box = uitest::message_box();
            if (!box) return false;
            texts.push_back(box->text().toStdString());
            formats.push_back(box->textFormat());
            kesta_test::save_screenshot(box, "hostile_box" + std::to_string(i));
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            return true;
        });
    select_rows(d, {0});
    answer.start();
    QTest::mouseClick(d.findChild<QPushButton *>("1"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.done() && list(d)->isEnabled(); }, 20000));
    EXPECT_EQ(texts, (std::vector<std::string>{"<b>install</b>\\u202Eexe.pdf?", "<img src=a>not run"}));
    EXPECT_EQ(formats, (std::vector<Qt::TextFormat>{Qt::PlainText, Qt::PlainText}));
    EXPECT_FALSE(package_ran(d));
}
