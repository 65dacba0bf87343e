// The process-wide log sink: configuration, the file of the day, whole lines
// from many threads, the token watcher's source line, and texts that are
// never read as formats.
#include "kesta/log.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Builds the name of the day's file as prefix, a dot and the local date; substr(0, 10) keeps
// exactly the ten characters of year_month_day (4 + 1 + 2 + 1 + 2) and drops the trailing newline
// the date tool prints.
std::string today_file(const std::string &prefix)
{
    // The local date as the date tool prints it.
    return prefix + "." + kesta_test::run_ok({"date", "+%Y_%m_%d"}).substr(0, 10);
}

// Splits the file's text at newlines, which getline removes; a last line without a newline is
// still counted, so the line counts below match the number of writes.
std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(kesta_test::read_text(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The text of a line after its time stamp, level word and thread id.
const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ([A-Z]+) \[\d+\] (.*)$)");

}  // namespace

TEST(LogSink, ConfigureWriteClose)
{
    std::string folder = kesta_test::temp_dir();
    std::string prefix = folder + "/TokenWatch";
    EXPECT_EQ(kesta_log_write(KESTA_LOG_ERROR, "before"), 0) << "not configured yet";
    // Each refused prefix must leave the sink unconfigured, which is checked once all refusals are
    // done.
    for (const char *bad : {"", "relative/TokenWatch", "/no/such/folder/TokenWatch"})
        EXPECT_EQ(kesta_log_configure(bad), 0) << bad;
    EXPECT_EQ(kesta_log_configure(nullptr), 0);
    // A prefix that ends in a slash names a folder with no file name, so it is refused like the
    // others.
    EXPECT_EQ(kesta_log_configure((folder + "/").c_str()), 0);
    EXPECT_EQ(kesta_log_is_configured(), 0);
    ASSERT_EQ(kesta_log_configure(prefix.c_str()), 1);
    EXPECT_EQ(kesta_log_is_configured(), 1);

    struct Case {
        int level;
        const char *text;
        const char *word;
        const char *written;
    } cases[] = {
        {KESTA_LOG_DEBUG, "debug text", "DEBUG", "debug text"},
        {KESTA_LOG_TRACE, "trace", "TRACE", "trace"},
        {KESTA_LOG_WARNING, "warn %s %n %d", "WARNING", "warn %s %n %d"},  // never a format
        {KESTA_LOG_ERROR, "two\nlines\r\n", "ERROR", "two lines  "},
        {7, "other", "LOG", "other"},
        {KESTA_LOG_ERROR, nullptr, "ERROR", ""},
    };
    // Every write returns 1, including level 7, which has no name of its own and is written with
    // the word LOG, and a null text, which gives an empty body.
    for (const auto &c : cases) EXPECT_EQ(kesta_log_write(c.level, c.text), 1);
    std::string file = today_file(prefix);
    auto lines = lines_of(file);
    // One line per case proves that embedded line breaks never split an entry: in "two\nlines\r\n"
    // each of \n, \r and \n becomes a space, giving "two lines  ".
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        // Group 1 of kLine is the level word and group 2 is the text after the thread id.
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_EQ(m[1], cases[i].word);
        EXPECT_EQ(m[2], cases[i].written);
    }
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    kesta_log_close();
    EXPECT_EQ(kesta_log_is_configured(), 0);
    EXPECT_EQ(kesta_log_write(KESTA_LOG_ERROR, "after close"), 0);
    // After close, a write returns 0 and the file still holds the six lines.
    EXPECT_EQ(lines_of(file).size(), std::size(cases));

    // The last configuration wins.
    std::string other = folder + "/OrvelMainFrame";
    ASSERT_EQ(kesta_log_configure(prefix.c_str()), 1);
    ASSERT_EQ(kesta_log_configure(other.c_str()), 1);
    EXPECT_EQ(kesta_log_write(KESTA_LOG_TRACE, "to the other"), 1);
    // The file of the first prefix gets nothing; the only line goes to the second prefix's file.
    EXPECT_EQ(lines_of(today_file(other)).size(), 1u);
    kesta_log_close();
}

TEST(LogSink, SourceLineOfTheTokenWatcher)
{
    std::string prefix = kesta_test::temp_dir() + "/SourceLines";
    ASSERT_EQ(kesta_log_configure(prefix.c_str()), 1);
    struct Case {
        const char *file;
        int line;
        const char *message;
        int32_t number;
        const char *written;
    } cases[] = {
        {"devices.cpp", 120, "open failed, code ", -5, "[devices.cpp,120] open failed, code -5"},
        {"devices.cpp", 121, "no number", 0, "[devices.cpp,121] no number"},
        {"a.cpp", 7, "count", 2147483647, "[a.cpp,7] count2147483647"},
        {nullptr, 3, "missing file", 0, "[.\\log.cpp,3] missing file"},
        {"%s.cpp", 9, "%x%n", 1, "[%s.cpp,9] %x%n1"},
    };
    // Level 3 is written as WARNING. The number is appended straight after the message with no
    // separator, so "count" and 2147483647 give "count2147483647". A null file name is written as
    // ".\\log.cpp", and percent signs pass through unread.
    for (const auto &c : cases) EXPECT_EQ(kesta_log_source_line(3, c.file, c.line, c.message, c.number), 1);
    auto lines = lines_of(today_file(prefix));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_EQ(m[1], "WARNING");
        EXPECT_EQ(m[2], cases[i].written);
    }
    kesta_log_close();
}

TEST(LogSink, ManyThreadsWriteWholeLines)
{
    std::string prefix = kesta_test::temp_dir() + "/Threads";
    ASSERT_EQ(kesta_log_configure(prefix.c_str()), 1);
    constexpr int kThreads = 8, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            std::string pad(100 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                kesta_log_write(KESTA_LOG_TRACE, ("t" + std::to_string(t) + " " + std::to_string(i) + " " + pad).c_str());
        });
    // Reconfiguring meanwhile to the same prefix must not lose or tear lines.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(kesta_log_configure(prefix.c_str()), 1);
    for (auto &th : threads) th.join();
    kesta_log_close();

    // Holds, for each thread, the index expected in its next line; a line out of order or missing
    // breaks the count.
    std::vector<int> next(kThreads, 0);
    auto lines = lines_of(today_file(prefix));
    // Exactly 8 × 250 = 2000 lines, so the reconfigurations neither dropped nor duplicated any
    // line.
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    const std::regex text(R"(t(\d) (\d+) ([a-z]+))");
    for (const auto &l : lines) {
        std::smatch m, t;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
        std::string body = m[2];
        ASSERT_TRUE(std::regex_match(body, t, text)) << body;
        int th = std::stoi(t[1]);
        EXPECT_EQ(std::stoi(t[2]), next[th]++) << "lines of one thread stay in order";
        EXPECT_EQ(t[3].str(), std::string(100 + th * 37, static_cast<char>('a' + th)));
    }
}

// A plug-in's own sink beside the program's: each writes its own file, and
// ending one leaves the other as it was (a plug-in ending its log inside the
// program must not end the program's).
TEST(LogSink, OwnSinkBesideTheProcessSink)
{
    std::string folder = kesta_test::temp_dir();
    // Bad prefixes give no sink; writing to a null sink returns 0, and freeing a null sink must
    // return quietly.
    for (const char *bad : {"", "relative/Plug", "/no/such/folder/Plug"}) EXPECT_EQ(kesta_log_open(bad), nullptr) << bad;
    EXPECT_EQ(kesta_log_open(nullptr), nullptr);
    EXPECT_EQ(kesta_log_open((folder + "/").c_str()), nullptr);
    EXPECT_EQ(kesta_log_sink_write(nullptr, KESTA_LOG_ERROR, "x"), 0);
    kesta_log_free(nullptr);

    ASSERT_EQ(kesta_log_configure((folder + "/Program").c_str()), 1);
    kesta_log_sink *own = kesta_log_open((folder + "/Plug").c_str());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(kesta_log_write(KESTA_LOG_TRACE, "program 1"), 1);
    EXPECT_EQ(kesta_log_sink_write(own, KESTA_LOG_TRACE, "plug 1"), 1);
    EXPECT_EQ(kesta_log_sink_source_line(own, KESTA_LOG_ERROR, "a.cpp", 7, "failed ", 5), 1);
    kesta_log_free(own);
    // Freeing the plug-in's sink leaves the process sink configured and writable.
    EXPECT_EQ(kesta_log_is_configured(), 1);
    EXPECT_EQ(kesta_log_write(KESTA_LOG_TRACE, "program 2"), 1);
    kesta_log_close();

    auto texts = [](const std::string &path) {
        std::vector<std::string> out;
        for (const std::string &l : lines_of(path)) {
            std::smatch m;
            // A line that does not match kLine is kept with an "unparsed: " prefix, so the
            // comparison shows it instead of skipping it.
            out.push_back(std::regex_match(l, m, kLine) ? m[2].str() : "unparsed: " + l);
        }
        return out;
    };
    EXPECT_EQ(texts(today_file(folder + "/Program")), (std::vector<std::string>{"program 1", "program 2"}));
    // The plug-in's source line lands in its own file, with the number 5 appended after "failed ".
    EXPECT_EQ(texts(today_file(folder + "/Plug")), (std::vector<std::string>{"plug 1", "[a.cpp,7] failed 5"}));
}
