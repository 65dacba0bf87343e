// The KestaBlueSkin package as built, read through Qt's resource system:
// the theme description's sections and system metrics, the bitmaps it
// names, and what the loader makes of it.
#include "skin.h"

#include "support/peer.h"
#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <kesta/log.h>
#include <kesta/resource_package.h>

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QResource>
#include <QTabBar>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace {

// Reads one entry of the package registered under "/skin-test". Any entry that can't be opened
// comes back as an empty array rather than an error, so the callers' isEmpty and size assertions
// are what catch a missing bitmap or theme file.
QByteArray Resource(const QString &name)
{
    QFile file(QStringLiteral(":/skin-test/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SkinPackage : public ::testing::Test {
protected:
    // Registers the compiled resource file once for every SkinPackage test. If registration fails,
    // setup stops, since every Resource lookup in these tests depends on it. The SkinPackageCheck
    // and SkinTheme tests below are plain TESTs and do not use this fixture.
    static void SetUpTestSuite() { ASSERT_TRUE(QResource::registerResource(SKIN_RCC, "/skin-test")); }
};

} // namespace

TEST_F(SkinPackage, ThemeSectionsInOrder)
{
    const QByteArray text = Resource("THEME_INI");
    ASSERT_FALSE(text.isEmpty());
    // A char may be signed, so bytes of 0x80 and above turn negative and fail the lower bound.
    // Only tab, CR, LF and 0x20 to 0x7E pass. Streaming int(c) prints the offending value.
    for (char c : text) ASSERT_TRUE(c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) << int(c);
    // The two counts match only if a CR comes before each LF. For example, three lines with one
    // bare LF give 2 against 3.
    EXPECT_EQ(text.count("\r\n"), text.count('\n'));  // every line ends with CR LF
    const char *order[] = {
        "SysMetrics", "Window", "Window.Caption", "Window.MinCaption", "Window.MaxCaption", "Window.SmallCaption",
        "Window.MinButton", "Window.RestoreButton", "Window.MaxButton", "Window.CloseButton", "Window.FrameLeft",
        "Window.FrameRight", "Window.FrameBottom", "Toolbar", "Toolbar.Button", "Toolbar.DropDownButton",
        "Toolbar.SplitButton", "Toolbar.SplitButtonDropDown", "Toolbar.Separator", "Toolbar.SeparatorVert",
        "Scrollbar.ArrowBtn", "Scrollbar.ThumbBtnHorz", "Scrollbar.ThumbBtnVert", "Scrollbar.LowerTrackHorz",
        "Scrollbar.UpperTrackHorz", "Scrollbar.LowerTrackVert", "Scrollbar.UpperTrackVert", "Scrollbar.GripperHorz",
        "Scrollbar.GripperVert", "Scrollbar.SizeBox", "Button.PushButton", "Button.RadioButton", "Button.CheckBox",
        "Button.GroupBox", "Edit", "Edit.EditText", "Edit.Caret", "ComboBox", "ComboBox.DropDownButton", "Tab",
        "Tab.Pane", "Tab.Body", "Tab.TabItem", "Tab.TabItemLeftEdge", "Tab.TabItemRightEdge", "Tab.TabItemBothEdge",
        "Tab.TopTabItem", "Tab.TopTabItemLeftEdge", "Tab.TopTabItemRightEdge", "Tab.TopTabItemBothEdge", "ListBox",
        "ListView", "ListView.ListItem", "ListView.ListGroup", "ListView.ListDetail", "ListView.ListSortedDetail",
        "ListView.EmptyText", "Header", "Header.HeaderItem", "Header.HeaderItemLeft", "Header.HeaderItemRight",
        "Header.HeaderSortArrow", "Progress", "Progress.Bar", "Progress.BarVert", "Progress.Chunk",
        "Progress.ChunkVert", "TreeView", "TreeView.TreeItem", "TreeView.Glyph", "TreeView.Branch"};
    const SkinTheme theme = SkinTheme::Parse(text);
    // Asserting the count first stops the index loop from reading past Sections() when the parser
    // finds fewer sections than listed.
    ASSERT_EQ(theme.Sections().size(), std::size(order));
    for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(theme.Sections()[i].name, order[i]);
}

TEST_F(SkinPackage, SystemMetrics)
{
    const SkinTheme theme = SkinTheme::Parse(Resource("THEME_INI"));
    const char *table[][2] = {
        {"Menu", "240 240 240"}, {"Window", "255 255 255"}, {"Background", "50 50 50"},
        {"MenuBar", "240 240 240"}, {"Highlight", "51 153 255"}, {"BtnFace", "240 240 240"},
        {"ActiveCaption", "192 192 192"}, {"BtnShadow", "160 160 160"}, {"CaptionText", "255 255 255"},
        {"GrayText", "171 173 179"}, {"InactiveCaption", "165 165 165"}, {"BtnHighlight", "255 255 255"},
        {"InactiveAcptionTet", "200 200 200"}, {"DkShadow3d", "100 100 100"},
        {"GradientActiveCaption", "192 192 192"}, {"Light3d", "227 227 227"},
        {"GradientInActiveCaption", "206 206 206"}, {"CaptionBarHeight", "21"},
        {"HighlightText", "255 255 255"}, {"SmallCaptionFont", "Segoe UI,9"}, {"MenuHilight", "192 239 254"},
        {"SmCaptionBarHeight", "17"}, {"CaptionFont", "Segoe UI,10"}, {"SmCaptionBarWidth", "17"},
        {"ScrollbarWidth", "17"}, {"MenuFont", "Tahoma,8"}, {"ScrollbarHeight", "17"}, {"Statusfont", "Tahoma,8"},
        {"MsgBoxFont", "Tahoma,8"}, {"IconTitleFont", "Tahoma,8"}, {"FlatMenus", "True"}};
    // Sections()[0] is SysMetrics, by the order checked above. Its entry count must equal the 31
    // rows, so a key beyond those the loop looks up makes the test fail.
    ASSERT_EQ(theme.Sections()[0].entries.size(), std::size(table));
    // Values are compared as raw text, so the spacing inside "240 240 240" or "Segoe UI,9" must
    // match exactly.
    for (const auto &row : table) EXPECT_EQ(theme.Value("SysMetrics", row[0]), row[1]) << row[0];
    // Value gives the text after the key's "=" as written, so the margin lists keep their commas
    // and spaces.
    EXPECT_EQ(theme.Value("Window.Caption", "ImageFile"), "FrameCaption.bmp");
    EXPECT_EQ(theme.Value("Window.Caption", "SizingMargins"), "10, 15, 10, 0");
    EXPECT_EQ(theme.Value("Window.Caption", "ContentMargins"), "8, 15, 100, 0");
    EXPECT_EQ(theme.Value("Window.CloseButton", "FillColorHint"), "228 93 61");
    EXPECT_EQ(theme.Value("Window.MinButton", "Offset"), "87, 0");
}

TEST_F(SkinPackage, BitmapsAreTwentyFourBitsAndNamedAfterTheirFiles)
{
    const struct {
        const char *name;
        int width, height;
    } bitmaps[] = {
        {"BUTTON_BMP", 22, 138}, {"CAPTIONBUTTONRIGHT_BMP", 28, 128}, {"CHECKBOX13_BMP", 13, 156},
        {"CHECKBOX16_BMP", 16, 192}, {"CHECKBOX25_BMP", 25, 300}, {"CLOSEBUTTON_BMP", 25, 168},
        {"CLOSEGLYPH_BMP", 43, 152}, {"COMBOBOX_BMP", 3, 3}, {"COMBOBUTTONGLYPH_BMP", 10, 32},
        {"COMBOBUTTON_BMP", 20, 84}, {"FRAMEBOTTOM_BMP", 25, 16}, {"FRAMECAPTION_BMP", 400, 58},
        {"FRAMELEFT_BMP", 8, 100}, {"FRAMEMAXIMIZED2_BMP", 400, 58}, {"FRAMEMAXIMIZED_BMP", 95, 58},
        {"FRAMERIGHT_BMP", 8, 100}, {"GROUPBOX_BMP", 22, 20}, {"HELPGLYPH_BMP", 26, 120},
        {"LISTVIEWHEADERBACKGROUND_BMP", 6, 24}, {"LISTVIEWHEADER_BMP", 6, 120}, {"MAXIMIZEGLYPH_BMP", 25, 152},
        {"MINIMIZEGLYPH_BMP", 27, 152}, {"PROGRESSCHUNKVERT_BMP", 16, 125}, {"PROGRESSCHUNK_BMP", 125, 16},
        {"PROGRESSTRACKVERT_BMP", 18, 53}, {"PROGRESSTRACK_BMP", 53, 18}, {"RADIOBUTTON13_BMP", 13, 104},
        {"RADIOBUTTON16_BMP", 16, 128}, {"RADIOBUTTON25_BMP", 25, 200}, {"RESIZEGRIP2_BMP", 32, 17},
        {"RESTOREGLYPH_BMP", 25, 152}, {"SCROLLARROWGLYPHSSMALL_BMP", 13, 260}, {"SCROLLARROWS_BMP", 17, 340},
        {"SCROLLSHAFTHORIZONTAL_BMP", 1, 40}, {"SCROLLSHAFTVERTICAL_BMP", 14, 5},
        {"SCROLLTHUMBGRIPPERHORIZONTAL_BMP", 10, 45}, {"SCROLLTHUMBGRIPPERVERTICAL_BMP", 9, 50},
        {"SCROLLTHUMBHORIZONTAL_BMP", 20, 85}, {"SCROLLTHUMBVERTICAL_BMP", 17, 110}, {"SEPARATORVERT_BMP", 5, 8},
        {"SEPARATOR_BMP", 8, 5}, {"TABBACKGROUND133_BMP", 2, 2}, {"TABBACKGROUND_BMP", 2, 2},
        {"TABITEMBOTH_BMP", 5, 95}, {"TABITEMLEFT_BMP", 5, 95}, {"TABITEMRIGHT_BMP", 5, 95},
        {"TABITEMTOPBOTH_BMP", 5, 95}, {"TABITEMTOPLEFT_BMP", 5, 95}, {"TABITEMTOPRIGHT_BMP", 5, 95},
        {"TABITEMTOP_BMP", 5, 95}, {"TABITEM_BMP", 5, 95}, {"TABPANEEDGE_BMP", 5, 4},
        {"TOOLBARBUTTONSSPLITDROPDOWNGLYPH_BMP", 5, 18}, {"TOOLBARBUTTONSSPLITDROPDOWN_BMP", 19, 126},
        {"TOOLBARBUTTONSSPLIT_BMP", 19, 126}, {"TOOLBARBUTTONS_BMP", 20, 126}, {"TREEEXPANDCOLLAPSE10_BMP", 10, 20},
        {"TREEEXPANDCOLLAPSE15_BMP", 15, 30}, {"TREEEXPANDCOLLAPSE_BMP", 9, 18}};
    // Pins the row count at 59, so a row dropped from the table fails here instead of silently
    // checking fewer bitmaps.
    ASSERT_EQ(std::size(bitmaps), 59u);
    std::set<QString> present;
    for (const auto &b : bitmaps) {
        const QByteArray data = Resource(b.name);
        // 54 bytes is the 14-byte file header plus the 40-byte info header. That covers every
        // offset read below, the last being the 2-byte field at 28.
        ASSERT_GE(data.size(), 54) << b.name;
        // BITMAPFILEHEADER "BM", then BITMAPINFOHEADER: width, height, planes, bits per pixel.
        EXPECT_EQ(data.left(2), "BM");
        // Assembles `size` bytes from offset `at`, most significant byte first, as a little-endian
        // value. For example, bytes 16 00 00 00 at offset 18 give a width of 22.
        auto le = [&](int at, int size) {
            uint32_t v = 0;
            for (int i = size - 1; i >= 0; --i) v = v << 8 | uint8_t(data[at + i]);
            return v;
        };
        // Width sits at offset 18 and height at 22 (14-byte file header plus the 4-byte
        // info-header size). A bitmap stored top-down has a negative height, which fails the
        // positive values expected here.
        EXPECT_EQ(int(le(18, 4)), b.width) << b.name;
        EXPECT_EQ(int(le(22, 4)), b.height) << b.name;
        // The bit count follows the 2-byte planes field at 26.
        EXPECT_EQ(le(28, 2), 24u) << b.name;
        // The file-size field at offset 2 must equal the entry's real length, so truncated or
        // padded entries fail.
        EXPECT_EQ(data.size(), int(le(2, 4)));
        // Decoding with Qt's BMP reader cross-checks the header fields against a real decoder. A
        // failed decode gives a size that cannot match.
        const QImage image = QImage::fromData(data, "BMP");
        EXPECT_EQ(image.size(), QSize(b.width, b.height)) << b.name;
        present.insert(b.name);
    }
    // Every image file the theme names has its bitmap, but for the two the package lacks.
    const QString theme = QString::fromLatin1(Resource("THEME_INI"));
    std::set<QString> missing;
    // Captures the non-blank token ending in lower-case ".bmp" after "= ". Example:
    // "FrameCaption.bmp" becomes "FRAMECAPTION.BMP" in upper case, then "FRAMECAPTION_BMP" once
    // '.' is replaced, and that name is in present.
    for (const auto &match : QRegularExpression("= (\\S+\\.bmp)").globalMatch(theme)) {
        const QString resource = match.captured(1).toUpper().replace('.', '_');
        // Missing names are stored as the theme spells them, once each, however often they are
        // referenced.
        if (!present.count(resource)) missing.insert(match.captured(1));
    }
    // Exact set equality fails both when another named file lacks its bitmap and when one of these
    // two gains one.
    EXPECT_EQ(missing, (std::set<QString>{"FRAMECAPTIONMIN.bmp", "ToolbarButtonSplitDropdownGlyph.bmp"}));
}

TEST_F(SkinPackage, LoaderAppliesPaletteFontAndStyle)
{
    const QPalette before = qApp->palette();
    // A failed load, whether from a missing file or an empty path, must leave the application
    // palette as it was.
    EXPECT_FALSE(LoadSkin("/nonexistent/KestaBlueSkin.dll", *qApp));
    EXPECT_FALSE(LoadSkin("", *qApp));
    EXPECT_EQ(qApp->palette(), before);
    // The settings' Windows name stands for the Qt resource file beside it.
    std::string dll = SKIN_RCC;
    // Swaps the last four characters of SKIN_RCC for ".dll". LoadSkin must then find the resource
    // file beside that name by itself.
    dll.replace(dll.size() - 4, 4, ".dll");
    ASSERT_TRUE(LoadSkin(dll, *qApp));
    const QPalette palette = qApp->palette();
    // Each expected colour is a SysMetrics value: Highlight, HighlightText, BtnFace as Button,
    // Window as Base, DkShadow3d as Shadow, and GrayText as disabled Text.
    EXPECT_EQ(palette.color(QPalette::Highlight), QColor(51, 153, 255));
    EXPECT_EQ(palette.color(QPalette::HighlightedText), QColor(255, 255, 255));
    EXPECT_EQ(palette.color(QPalette::Button), QColor(240, 240, 240));
    EXPECT_EQ(palette.color(QPalette::Base), QColor(255, 255, 255));
    EXPECT_EQ(palette.color(QPalette::Shadow), QColor(100, 100, 100));
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Text), QColor(171, 173, 179));
    EXPECT_EQ(qApp->font().families().value(0), "Tahoma");
    EXPECT_EQ(qApp->font().pointSize(), 8);
    EXPECT_TRUE(qApp->styleSheet().contains("QPushButton"));
    // Once loaded, the package is reachable under ":/KestaBlueSkin", apart from the fixture's
    // "/skin-test" registration.
    QFile caption(":/KestaBlueSkin/FRAMECAPTION_BMP");
    EXPECT_TRUE(caption.exists());

    // Builds a tab bar and a push button under the loaded style for kesta_test::save_screenshot.
    // Nothing is asserted about the pixels.
    QWidget sample;
    sample.resize(300, 80);
    auto *tabs = new QTabBar(&sample);
    tabs->addTab("Tokens");
    tabs->addTab("Files");
    auto *button = new QPushButton("OK", &sample);
    button->move(200, 40);
    sample.show();
    kesta_test::save_screenshot(&sample);
}

// Damaged copies of the real package: header fields, the entry table and the
// name table changed at random, and cut files. None may crash the loader;
// a package it accepts can be read whole; a refused one leaves a log line.
TEST_F(SkinPackage, DamagedPackagesNeverCrashTheLoader)
{
    QFile source(SKIN_RCC);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray original = source.readAll();
    ASSERT_GT(original.size(), 1000);
    // Reads four bytes at `at` as a big-endian value; the rcc header stores its fields that way.
    auto be32 = [&](int at) {
        return uint32_t(uint8_t(original[at])) << 24 | uint32_t(uint8_t(original[at + 1])) << 16 |
               uint32_t(uint8_t(original[at + 2])) << 8 | uint8_t(original[at + 3]);
    };
    // Header offset 8 holds the entry table's position and offset 16 the name table's. Both serve
    // below as mutation ranges and cut points.
    const int tree = int(be32(8)), names = int(be32(16));
    ASSERT_LT(names, tree);  // data, then names, then the entry table (rcc's layout)

    std::vector<QByteArray> copies;
    // A fixed seed gives the same copies on every run, so a crash can be reproduced.
    std::mt19937 random(62);
    // Writes `bytes` random bytes at random positions in [from, to). Positions can repeat and a
    // random byte can equal the old one, so a copy may change fewer bytes, or none.
    auto mutate = [&](int from, int to, int bytes) {
        QByteArray copy = original;
        for (int i = 0; i < bytes; ++i)
            copy[std::uniform_int_distribution<int>(from, to - 1)(random)] = char(random() & 0xFF);
        copies.push_back(copy);
    };
    for (int i = 0; i < 150; ++i) mutate(4, 24, 4);                      // version and table offsets
    for (int i = 0; i < 200; ++i) mutate(tree, original.size(), 4);      // entry table
    for (int i = 0; i < 60; ++i) mutate(names, tree, 4);                 // name table
    // Cuts give an empty file and lengths inside the magic and the header. They also end exactly
    // where the name table and entry table start, five bytes into the first entry, and one byte
    // short. With the 410 mutated copies, that makes 419 in all.
    for (int cut : {0, 3, 19, 23, 40, names, tree, tree + 5, int(original.size()) - 1})
        copies.push_back(original.left(cut));

    const std::filesystem::path folder = std::filesystem::path(std::getenv("KESTA_ROOT")) / "damaged-skin";
    std::filesystem::create_directories(folder);
    // Log files are later found by their "orvel" name prefix; the configure call must return 1.
    ASSERT_EQ(kesta_log_configure((folder / "orvel").c_str()), 1);
    // Every copy that reaches LoadSkin is written over this one path, so any refusal line names
    // it.
    const std::string path = (folder / "KestaBlueSkin.rcc").string();
    // Walks every folder and file and reads each file. This makes Qt decode the names, the tree
    // and the data of whatever package is registered.
    auto readAll = [](const QString &root) {
        QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile entry(it.next());
            if (entry.open(QIODevice::ReadOnly)) (void)entry.readAll();
        }
    };
    int accepted = 0;
    for (size_t i = 0; i < copies.size(); ++i) {
        const QByteArray &copy = copies[i];
        // Applying a theme takes a while: most accepted copies are only
        // registered and read here, every eighth goes the whole way.
        if (kesta::CheckResourcePackage(copy) && i % 8 != 0) {
            ++accepted;
            const auto *data = reinterpret_cast<const uchar *>(copy.constData());
            // The copy stays in `copies`, so the memory handed to registerResource outlives the
            // registration. Unregistering at once frees "/mutant" for the next copy.
            ASSERT_TRUE(QResource::registerResource(data, QStringLiteral("/mutant")));
            readAll(QStringLiteral(":/mutant"));
            QResource::unregisterResource(data, QStringLiteral("/mutant"));
            continue;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(copy.constData(), copy.size());
        if (!LoadSkin(path, *qApp)) continue;
        ++accepted;
        readAll(QStringLiteral(":/KestaBlueSkin"));  // names, folders, data
    }
    kesta_log_close();
    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("orvel", 0) == 0) log += kesta_test::read_text(entry.path());
    // At least one copy must be refused, or the run says nothing about rejection.
    EXPECT_LT(accepted, int(copies.size()));
    EXPECT_NE(log.find("skin package " + path + " refused: "), std::string::npos) << log;
    // The true package still loads after all of them.
    EXPECT_TRUE(LoadSkin(SKIN_RCC, *qApp));
    EXPECT_TRUE(QFile(":/KestaBlueSkin/FRAMECAPTION_BMP").exists());
}

TEST(SkinPackageCheck, HeaderAndTableFaults)
{
    QFile source(SKIN_RCC);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray original = source.readAll();
    std::string why;
    ASSERT_TRUE(kesta::CheckResourcePackage(original, &why)) << why;
    // Overwrites consecutive bytes starting at `at` and returns the changed copy.
    auto with = [&](int at, std::initializer_list<uint8_t> bytes) {
        QByteArray copy = original;
        for (uint8_t b : bytes) copy[at++] = char(b);
        return copy;
    };
    const struct {
        QByteArray package;
        const char *reason;
    } cases[] = {
        {original.left(19), "shorter than a package header"},
        {with(0, {'Q'}), "not a resource package"},
        {with(4, {0, 0, 0, 9}), "unknown package version 9"},
        {with(8, {0x7F, 0xFF, 0xFF, 0xFF}), "a table offset of the header lies outside the file"},
        {with(12, {0x7F, 0xFF, 0xFF, 0xFF}), "a table offset of the header lies outside the file"},
        {with(16, {0x7F, 0xFF, 0xFF, 0xFF}), "a table offset of the header lies outside the file"},
        {original.left(original.size() - 22 * 3), "a folder's entries lie outside the file"},
    };
    for (const auto &c : cases) {
        why.clear();
        EXPECT_FALSE(kesta::CheckResourcePackage(c.package, &why)) << c.reason;
        // `why` must begin with the expected reason; more detail may follow it.
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
    }
}

TEST(SkinTheme, ValueForms)
{
    // Keys and values are trimmed of tabs and spaces, and "stray line" has no "=". "Key = x = y"
    // splits only at the first "=".
    const SkinTheme theme = SkinTheme::Parse("[A]\r\n\tColour = 1 2 3\r\n Comma = 4, 5, 6 \r\n\t Bad = 1 2\r\n"
                                             "\tRange = 1 2 300\r\n\tFont = Segoe UI,10\r\n\tNoSize = Tahoma\r\n"
                                             "stray line\r\n[B]\r\nKey = x = y\r\n");
    EXPECT_EQ(theme.Colour("A", "Colour"), QColor(1, 2, 3));
    EXPECT_EQ(theme.Colour("A", "Comma"), QColor(4, 5, 6));
    // "Bad" has two numbers and "Range" has 300, beyond 255. Both give an invalid QColor instead
    // of a guess.
    EXPECT_FALSE(theme.Colour("A", "Bad").isValid());
    EXPECT_FALSE(theme.Colour("A", "Range").isValid());
    EXPECT_FALSE(theme.Colour("A", "colour").isValid());  // keys as written
    const QFont fallback("DejaVu Sans", 11);
    EXPECT_EQ(theme.Font("A", "Font", fallback).pointSize(), 10);
    EXPECT_EQ(theme.Font("A", "Font", fallback).families().value(0), "Segoe UI");
    // A font with no ",size" part returns the fallback unchanged.
    EXPECT_EQ(theme.Font("A", "NoSize", fallback), fallback);
    EXPECT_EQ(theme.Value("B", "Key"), "x = y");
}
