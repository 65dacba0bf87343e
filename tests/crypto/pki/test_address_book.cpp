// The address book: its file as the sqlite3 tool reads it (schema text and
// rows), groups and the tree (no cycles, even from a file edited by hand),
// persons, star-pattern searches, bulk operations, attributes with their
// defaults, the certificates handed out, and the "others" store view.
#include <kesta/device.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "cert_test.h"

using namespace cert_test;

namespace {

void close_book(KESTA_PKI_ADDRESSBOOK *b) { KestaAddressBookClose(b); }
void free_group(KESTA_PKI_ADDRESSBOOK_GROUP *g) { KestaAddressBookFreeGroup(g); }
void free_person(KESTA_PKI_ADDRESSBOOK_PERSON *p) { KestaAddressBookFreePerson(p); }
void free_memory(char *p) { KestaPKICryptoFreeMemory(p); }
using Book = Owned<KESTA_PKI_ADDRESSBOOK, close_book>;
using Group = Owned<KESTA_PKI_ADDRESSBOOK_GROUP, free_group>;
using Person = Owned<KESTA_PKI_ADDRESSBOOK_PERSON, free_person>;
using Out = Owned<char, free_memory>;
using Store = Owned<KESTA_PKI_CERT_STORE, kesta_cert_store_close>;

int file_counter = 0;
std::string fresh_path()
{
    return kesta_test::temp_dir() + "/book" + std::to_string(file_counter++) + ".db";
}

// What the sqlite3 tool prints for a statement on the file (list mode, "|"
// between columns, one line per row).
std::string sqlite(const std::string &path, const std::string &sql)
{
    return kesta_test::run_ok({"sqlite3", path, sql});
}

// One column of a table's rows (those meeting the condition), in id order,
// joined by commas.
std::string listed(const std::string &path, const std::string &table, const std::string &column,
                   const std::string &where = "")
{
    return sqlite(path, "select group_concat(" + column + ") from (select * from " + table +
                            (where.empty() ? "" : " where " + where) + " order by id)");
}

std::string str(char *owned)
{
    Out text(owned);
    return text ? text.get() : "<null>";
}

const Bytes &cert_der(int which)
{
    static std::vector<Bytes> certs;
    while (int(certs.size()) <= which)
        certs.push_back(openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                                     "/CN=Book test " + std::to_string(certs.size())));
    return certs[size_t(which)];
}

std::string hex_upper(const Bytes &b)
{
    std::string h = to_hex(b);
    std::transform(h.begin(), h.end(), h.begin(), ::toupper);
    return h;
}

std::string cert_attr(const KESTA_PKI_CERT *cert, int32_t type)
{
    void *value = nullptr;
    if (kesta_cert_getattribute(cert, type, &value) != 1) return "<none>";
    std::string text = static_cast<const char *>(value);
    kesta_free(value);
    return text;
}

Bytes der_of(KESTA_PKI_CERT *cert)
{
    Blob der(kesta_cert_encode(cert));
    return der ? Bytes(der->data, der->data + der->length) : Bytes{};
}

// A person put into the group with the given text attributes (kind, text).
Person add_person(KESTA_PKI_ADDRESSBOOK_GROUP *group, const char *name,
                  std::initializer_list<std::pair<int32_t, const char *>> attrs = {})
{
    Person p(KestaAddressBookCreatePerson(name));
    for (const auto &[kind, text] : attrs) EXPECT_EQ(KestaAddressBookAddPersonStringAttr(p.get(), kind, text), 1);
    EXPECT_EQ(KestaAddressBookAddPerson(group, p.get()), 1) << name;
    return p;
}

// The sorted names of a search's result ("<code>" when it is not 1).
std::vector<std::string> names_of(int32_t code, KESTA_PKI_ADDRESSBOOK_PERSON **found, int32_t count)
{
    std::vector<std::string> names;
    if (code != 1) names.push_back("<" + std::to_string(code) + ">");
    for (int32_t i = 0; code == 1 && i < count; ++i) {
        names.push_back(str(KestaAddressBookGetPersonName(found[i])));
        KestaAddressBookFreePerson(found[i]);
    }
    if (code == 1) KestaPKICryptoFreeMemory(found);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> find_person(KESTA_PKI_ADDRESSBOOK *book, int32_t field, const std::string &pattern)
{
    KESTA_PKI_ADDRESSBOOK_PERSON **found = nullptr;
    int32_t count = 0;
    const int32_t code = KestaAddressBookFindPerson(book, field, pattern.c_str(), &found, &count);
    return names_of(code, found, count);
}

std::vector<std::string> find_member(KESTA_PKI_ADDRESSBOOK_GROUP *group, int32_t field, const std::string &pattern)
{
    KESTA_PKI_ADDRESSBOOK_PERSON **found = nullptr;
    int32_t count = 0;
    const int32_t code = KestaAddressBookFindMember(group, field, pattern.c_str(), &found, &count);
    return names_of(code, found, count);
}

using NameList = std::vector<std::string>;

}  // namespace

// A new file holds exactly the three tables and three indexes, with the
// statements' texts as SQLite keeps them (it writes the leading keywords
// in capitals, the rest as given); opening it again changes
// nothing. Files that are no address book are refused and left as they are.
TEST(AddressBook, FileSchemaAndOpening)
{
    const std::string path = fresh_path();
    {
        Book book(KestaAddressBookOpen(path.c_str()));
        ASSERT_TRUE(book);
    }
    const std::string expected =
        "table|usergroup|CREATE TABLE usergroup(id integer primary key autoincrement,name text not null,"
        "description text,parent integer not null,foreign key(parent) references usergroup(id))\n"
        "index|index_group_name|CREATE INDEX index_group_name on usergroup(name)\n"
        "table|person|CREATE TABLE person(id integer primary key autoincrement,name text not null,"
        "parent integer not null,foreign key(parent) references usergroup(id))\n"
        "index|index_person_name|CREATE INDEX index_person_name on person(name)\n"
        "table|attribute|CREATE TABLE attribute(id integer primary key autoincrement,attrname text not null,"
        "personid integer not null,type integer not null,text_value text,blob_value blob,isdefault integer not null,"
        "foreign key(personid) references person(id))\n"
        "index|index_attribute_name|CREATE INDEX index_attribute_name on attribute(attrname)\n";
    const std::string schema_sql =
        "select type,name,sql from sqlite_master where name not like 'sqlite_%' order by rowid";
    EXPECT_EQ(sqlite(path, schema_sql), expected);
    {
        Book again(KestaAddressBookOpen(path.c_str()));
        ASSERT_TRUE(again);
        EXPECT_EQ(KestaAddressBookGetBaseGroupCount(again.get()), 0);
    }
    EXPECT_EQ(sqlite(path, schema_sql), expected);

    struct Case {
        const char *what;
        std::string create;  // sqlite3 statements, or "" for a plain text file
    } refused[] = {
        {"plain text", ""},
        {"no attribute table",
         "create table usergroup(id integer primary key,name text,description text,parent integer);"
         "create table person(id integer primary key,name text,parent integer);"},
    };
    for (const Case &c : refused) {
        const std::string other = fresh_path();
        if (c.create.empty()) kesta_test::write_file(other, std::string("not a database\n"));
        else sqlite(other, c.create);
        const Bytes before = kesta_test::read_file(other);
        EXPECT_EQ(Book(KestaAddressBookOpen(other.c_str())), nullptr) << c.what;
        EXPECT_EQ(kesta_test::read_file(other), before) << c.what;
    }
    EXPECT_EQ(Book(KestaAddressBookOpen(nullptr)), nullptr);
    const std::string nowhere = kesta_test::temp_dir() + "/missing-folder/book.db";
    EXPECT_EQ(Book(KestaAddressBookOpen(nowhere.c_str())), nullptr);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

// Groups read back as the rows say; names and descriptions go into SQL
// only quoted, so quotes and SQL text are stored literally.
TEST(AddressBook, GroupsAndTheirRows)
{
    const std::string path = fresh_path();
    Book book(KestaAddressBookOpen(path.c_str()));
    Group friends(KestaAddressBookCreateGroup(book.get(), "friends", nullptr));
    Group work(KestaAddressBookCreateGroup(book.get(), "O'Neil's team", "x'); drop table person; --"));
    Group alpha(KestaAddressBookCreateGroup(book.get(), "alpha", "first"));
    ASSERT_TRUE(friends && work && alpha);
    EXPECT_EQ(KestaAddressBookCreateGroup(book.get(), nullptr, "d"), nullptr);
    EXPECT_EQ(sqlite(path, "select id,name,quote(description),parent from usergroup order by id"),
              "1|friends|NULL|0\n2|O'Neil's team|'x''); drop table person; --'|0\n3|alpha|'first'|0\n");

    EXPECT_EQ(KestaAddressBookGetBaseGroupCount(book.get()), 3);
    NameList order;
    for (int32_t i = 0; i < 3; ++i) {
        Group g(KestaAddressBookGetBaseGroup(book.get(), i));
        ASSERT_TRUE(g);
        order.push_back(str(KestaAddressBookGetGroupName(g.get())));
        if (order.back() == "friends") {
            EXPECT_EQ(KestaAddressBookGetGroupDescription(g.get()), nullptr);
        }
    }
    EXPECT_EQ(order, (NameList{"O'Neil's team", "alpha", "friends"}));  // SQLite's binary name order
    EXPECT_EQ(KestaAddressBookGetBaseGroup(book.get(), 3), nullptr);
    EXPECT_EQ(KestaAddressBookGetBaseGroup(book.get(), -1), nullptr);

    EXPECT_EQ(KestaAddressBookUpdateGroupName(alpha.get(), "beta"), 1);
    EXPECT_EQ(KestaAddressBookUpdateGroupDescription(alpha.get(), "it's second"), 1);
    EXPECT_EQ(str(KestaAddressBookGetGroupDescription(alpha.get())), "it's second");
    EXPECT_EQ(KestaAddressBookUpdateGroupDescription(work.get(), nullptr), 1);
    EXPECT_EQ(sqlite(path, "select name,quote(description) from usergroup where id in(2,3) order by id"),
              "O'Neil's team|NULL\nbeta|'it''s second'\n");
    EXPECT_EQ(KestaAddressBookUpdateGroupName(nullptr, "x"), -2);
    EXPECT_EQ(KestaAddressBookUpdateGroupName(alpha.get(), nullptr), -2);

    Group copy(KestaAddressBookDupGroup(alpha.get()));
    EXPECT_EQ(str(KestaAddressBookGetGroupName(copy.get())), "beta");
    EXPECT_EQ(KestaAddressBookFreeGroup(nullptr), -2);

    // the objects keep the file open after the book is closed
    EXPECT_EQ(KestaAddressBookClose(book.release()), 1);
    EXPECT_EQ(KestaAddressBookUpdateGroupName(copy.get(), "gamma"), 1);
    EXPECT_EQ(sqlite(path, "select name from usergroup where id=3"), "gamma\n");
    EXPECT_EQ(KestaAddressBookClose(nullptr), 0);
}

// The tree: children in name order, parents, and every change that would
// make a group its own ancestor refused with nothing changed.
TEST(AddressBook, TreeRefusesCycles)
{
    const std::string path = fresh_path();
    Book book(KestaAddressBookOpen(path.c_str()));
    Group a(KestaAddressBookCreateGroup(book.get(), "a", nullptr));
    Group b(KestaAddressBookCreateGroup(book.get(), "b", nullptr));
    Group c(KestaAddressBookCreateGroup(book.get(), "c", nullptr));
    Group d(KestaAddressBookCreateGroup(book.get(), "d", nullptr));
    ASSERT_EQ(KestaAddressBookAddChildGroup(a.get(), b.get()), 1);  // a > b > c
    ASSERT_EQ(KestaAddressBookAddChildGroup(b.get(), c.get()), 1);
    EXPECT_EQ(KestaAddressBookGetMemberGroupCount(a.get()), 1);
    Group parent(KestaAddressBookGetGroupFromMemberGroup(c.get()));
    EXPECT_EQ(str(KestaAddressBookGetGroupName(parent.get())), "b");
    EXPECT_EQ(KestaAddressBookGetGroupFromMemberGroup(a.get()), nullptr);
    const std::string tree = "1|0\n2|1\n3|2\n4|0\n";
    EXPECT_EQ(sqlite(path, "select id,parent from usergroup order by id"), tree);

    EXPECT_EQ(KestaAddressBookAddChildGroup(a.get(), a.get()), -7);
    EXPECT_EQ(KestaAddressBookAddChildGroup(c.get(), a.get()), -1);
    EXPECT_EQ(KestaAddressBookAddChildGroup(b.get(), a.get()), -1);
    KESTA_PKI_ADDRESSBOOK_GROUP *d_then_a[] = {d.get(), a.get()};  // d's move is undone with the refusal
    EXPECT_EQ(KestaAddressBookMoveGroups(c.get(), d_then_a, 2), -1);
    EXPECT_EQ(KestaAddressBookAddGroups(b.get(), d_then_a, 2), -1);
    KESTA_PKI_ADDRESSBOOK_GROUP *just_a[] = {a.get()};
    EXPECT_EQ(KestaAddressBookCopyGroups(c.get(), just_a, 1), -1);
    EXPECT_EQ(KestaAddressBookCopyGroups(a.get(), just_a, 1), -1);
    EXPECT_EQ(sqlite(path, "select id,parent from usergroup order by id"), tree);

    // a group of another book is not this book's row
    Book other(KestaAddressBookOpen(fresh_path().c_str()));
    Group stranger(KestaAddressBookCreateGroup(other.get(), "s", nullptr));
    EXPECT_EQ(KestaAddressBookAddChildGroup(a.get(), stranger.get()), -2);
    KESTA_PKI_ADDRESSBOOK_GROUP *strangers[] = {stranger.get()};
    EXPECT_EQ(KestaAddressBookMoveGroups(a.get(), strangers, 1), 0);

    KESTA_PKI_ADDRESSBOOK_GROUP *just_d[] = {d.get()};
    EXPECT_EQ(KestaAddressBookMoveGroups(c.get(), just_d, 1), 1);
    EXPECT_EQ(sqlite(path, "select id,parent from usergroup order by id"), "1|0\n2|1\n3|2\n4|3\n");
}

// Deleting a group takes its subtree with persons and attributes; copying
// copies the subtree. A cycle written into the file by hand ends neither
// walk.
TEST(AddressBook, DeleteAndCopySubtrees)
{
    const std::string path = fresh_path();
    Book book(KestaAddressBookOpen(path.c_str()));
    Group top(KestaAddressBookCreateGroup(book.get(), "top", "t"));
    Group mid(KestaAddressBookCreateGroup(book.get(), "mid", nullptr));
    Group low(KestaAddressBookCreateGroup(book.get(), "low", nullptr));
    Group keep(KestaAddressBookCreateGroup(book.get(), "keep", nullptr));
    ASSERT_EQ(KestaAddressBookAddChildGroup(top.get(), mid.get()), 1);
    ASSERT_EQ(KestaAddressBookAddChildGroup(mid.get(), low.get()), 1);
    add_person(top.get(), "Ann", {{5, "ann@example.org"}});
    add_person(low.get(), "Lou", {{6, "+1 555 0100"}, {4, "R&D"}});
    add_person(keep.get(), "Kim", {{5, "kim@example.org"}});

    KESTA_PKI_ADDRESSBOOK_GROUP *copied[] = {top.get()};
    ASSERT_EQ(KestaAddressBookCopyGroups(keep.get(), copied, 1), 1);
    EXPECT_EQ(sqlite(path, "select g.name,g.parent=0,coalesce(p.name,'-') from usergroup g left join usergroup p "
                           "on p.id=g.parent order by g.id"),
              "top|1|-\nmid|0|top\nlow|0|mid\nkeep|1|-\ntop|0|keep\nmid|0|top\nlow|0|mid\n");
    EXPECT_EQ(sqlite(path, "select p.name,g.id,a.attrname,a.text_value,a.isdefault from person p join usergroup g on "
                           "g.id=p.parent join attribute a on a.personid=p.id order by a.id"),
              "Ann|1|email|ann@example.org|1\nLou|3|phone|+1 555 0100|1\nLou|3|department|R&D|1\n"
              "Kim|4|email|kim@example.org|1\nAnn|5|email|ann@example.org|1\nLou|7|phone|+1 555 0100|1\n"
              "Lou|7|department|R&D|1\n");

    ASSERT_EQ(KestaAddressBookDeleteGroup(top.get()), 1);
    EXPECT_EQ(KestaAddressBookDeleteGroup(top.get()), -2);  // the object lost its id
    EXPECT_EQ(KestaAddressBookDeleteGroup(mid.get()), -7);
    EXPECT_EQ(listed(path, "usergroup", "id") + listed(path, "person", "name") +
                  sqlite(path, "select count(*) from attribute"),
              "4,5,6,7\nKim,Ann,Lou\n4\n");

    // a cycle 5 > 6 > 7 > 5 made behind the book's back, with keep (4)
    // hanging below it
    Group five(KestaAddressBookGetMemberGroup(keep.get(), 0));
    ASSERT_TRUE(five);
    sqlite(path, "update usergroup set parent=7 where id=5; update usergroup set parent=6 where id=4");
    Group fresh(KestaAddressBookCreateGroup(book.get(), "fresh", nullptr));
    KESTA_PKI_ADDRESSBOOK_GROUP *cyclic[] = {five.get()};
    EXPECT_EQ(KestaAddressBookCopyGroups(fresh.get(), cyclic, 1), 1);
    EXPECT_EQ(listed(path, "usergroup", "name||':'||parent", "id>8"),
              "top:8,mid:9,keep:10,low:10\n");
    EXPECT_EQ(KestaAddressBookDeleteGroup(five.get()), 1);
    EXPECT_EQ(listed(path, "usergroup", "name", "id<=8"), "fresh\n");
    EXPECT_EQ(listed(path, "person", "name"), "Ann,Kim,Lou\n");
}

// Star patterns: "*" alone, a leading and/or trailing star, or an exact
// text; LIKE compares ASCII letters without regard to case; quotes are
// literal; the text between the stars is bounded.
TEST(AddressBook, SearchPatterns)
{
    Book book(KestaAddressBookOpen(fresh_path().c_str()));
    Group g(KestaAddressBookCreateGroup(book.get(), "all", nullptr));
    Group h(KestaAddressBookCreateGroup(book.get(), "other", nullptr));
    add_person(g.get(), "Alice", {{4, "Research and Development"}, {5, "alice@example.org"}});
    add_person(g.get(), "alan", {{4, "Sales"}, {5, "alan@example.com"}, {5, "a.l@example.org"}});
    add_person(g.get(), "Bob", {{4, "Development"}, {6, "+49 30 1234"}});
    add_person(h.get(), "O'Brien", {{2, "Obi"}, {3, "ACME"}, {4, "Development"}});
    add_person(h.get(), "' or 1=1 --");
    add_person(h.get(), "Alice");

    const std::string longest(255, 'x'), too_long(256, 'x');
    struct Case {
        int32_t field;
        std::string pattern;
        NameList expected;
    } cases[] = {
        {0, "*", {"' or 1=1 --", "Alice", "Alice", "Bob", "O'Brien", "alan"}},
        {0, "a*", {"Alice", "Alice", "alan"}},
        {0, "A*", {"Alice", "Alice", "alan"}},
        {0, "*ICE", {"Alice", "Alice"}},
        {0, "*li*", {"Alice", "Alice"}},
        {0, "alice", {"<-7>"}},  // no star: exact
        {0, "Alice", {"Alice", "Alice"}},
        {0, "O'Brien", {"O'Brien"}},
        {0, "' or 1=1 --", {"' or 1=1 --"}},
        {0, "x' or 'a'='a", {"<-7>"}},
        {0, "", {"<0>"}},
        {0, longest, {"<-7>"}},
        {0, "*" + longest + "*", {"<-7>"}},
        {0, too_long, {"<-1>"}},
        {0, "*" + too_long, {"<-1>"}},
        {1, "O*", {"O'Brien"}},
        {2, "*cm*", {"O'Brien"}},
        {3, "*Development", {"Alice", "Bob", "O'Brien"}},
        {4, "*example.org", {"Alice", "alan"}},
        {4, "a*", {"Alice", "alan", "alan"}},  // two matching values: listed twice
        {5, "+49*", {"Bob"}},
        {6, "*", {"<-1>"}},
        {-1, "*", {"<-1>"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(find_person(book.get(), c.field, c.pattern), c.expected) << c.field << " " << c.pattern;

    struct MemberCase {
        KESTA_PKI_ADDRESSBOOK_GROUP *group;
        int32_t field;
        const char *pattern;
        NameList expected;
    } member_cases[] = {
        {g.get(), 3, "*Develop*", {"Alice", "Bob"}},
        {h.get(), 3, "*Develop*", {"O'Brien"}},
        {g.get(), 0, "Alice", {"Alice"}},
        {g.get(), 4, "*.com", {"alan"}},
        {h.get(), 5, "*", {"<-7>"}},
        {g.get(), 0, "", {"<0>"}},
    };
    for (const MemberCase &c : member_cases)
        EXPECT_EQ(find_member(c.group, c.field, c.pattern), c.expected) << c.field << " " << c.pattern;

    KESTA_PKI_ADDRESSBOOK_PERSON **found = nullptr;
    int32_t count = 0;
    EXPECT_EQ(KestaAddressBookFindPerson(book.get(), 0, nullptr, &found, &count), -1);
    EXPECT_EQ(KestaAddressBookFindPerson(nullptr, 0, "*", &found, &count), -2);

    KESTA_PKI_ADDRESSBOOK_GROUP **groups = nullptr;
    struct GroupCase {
        const char *pattern;
        int32_t code, count;
    } group_cases[] = {{"*", 1, 2}, {"*THE*", 1, 1}, {"al*", 1, 1}, {"x", -7, 0}, {"", 0, 0}};
    for (const GroupCase &c : group_cases) {
        count = 0;
        EXPECT_EQ(KestaAddressBookFindGroup(book.get(), c.pattern, &groups, &count), c.code) << c.pattern;
        EXPECT_EQ(count, c.count) << c.pattern;
        for (int32_t i = 0; c.code == 1 && i < count; ++i) KestaAddressBookFreeGroup(groups[i]);
        if (c.code == 1) KestaPKICryptoFreeMemory(groups);
    }
    EXPECT_EQ(KestaAddressBookFindGroup(book.get(), nullptr, &groups, &count), -2);
}

// Only a leading or trailing star is a wildcard: "%", "_" and "\\" in a
// pattern match those characters alone, as "*" does inside it.
TEST(AddressBook, SearchPatternsMatchLikeCharactersLiterally)
{
    Book book(KestaAddressBookOpen(fresh_path().c_str()));
    Group g(KestaAddressBookCreateGroup(book.get(), "g_1", nullptr));
    Group h(KestaAddressBookCreateGroup(book.get(), "gx1", nullptr));
    for (const char *name : {"a_b", "axb", "a%b", "aXYb", "a\\b", "a*b", "100%", "1000"}) add_person(g.get(), name);
    struct Case {
        std::string pattern;
        NameList expected;
    } cases[] = {
        {"*a_b*", {"a_b"}}, {"a_*", {"a_b"}},  {"*_b", {"a_b"}},      {"a%*", {"a%b"}},
        {"*%", {"100%"}},   {"*0%*", {"100%"}}, {"*\\*", {"a\\b"}}, {"a\\*", {"a\\b"}},
        {"*a*b*", {"a*b"}}, {"a_b", {"a_b"}},  {"a%", {"<-7>"}},
    };
    for (const Case &c : cases) EXPECT_EQ(find_person(book.get(), 0, c.pattern), c.expected) << c.pattern;
    EXPECT_EQ(find_member(g.get(), 0, "*_*"), NameList{"a_b"});

    KESTA_PKI_ADDRESSBOOK_GROUP **groups = nullptr;
    int32_t count = 0;
    ASSERT_EQ(KestaAddressBookFindGroup(book.get(), "*_1", &groups, &count), 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(str(KestaAddressBookGetGroupName(groups[0])), "g_1");
    KestaAddressBookFreeGroup(groups[0]);
    KestaPKICryptoFreeMemory(groups);
}

// Persons: placement (insert with pending attributes, or move), members in
// name order, a failed placement leaving the object outside the book, and
// persons of another book refused.
TEST(AddressBook, PersonsAndPlacement)
{
    const std::string path = fresh_path();
    Book book(KestaAddressBookOpen(path.c_str()));
    Group g(KestaAddressBookCreateGroup(book.get(), "g", nullptr));
    Group h(KestaAddressBookCreateGroup(book.get(), "h", nullptr));
    Person zed = add_person(g.get(), "Zed");
    Person amy = add_person(g.get(), "Amy");
    EXPECT_EQ(KestaAddressBookGetMemberCount(g.get()), 2);
    Person first(KestaAddressBookGetMember(g.get(), 0));
    EXPECT_EQ(str(KestaAddressBookGetPersonName(first.get())), "Amy");
    EXPECT_EQ(KestaAddressBookGetMember(g.get(), 2), nullptr);
    Group home(KestaAddressBookGetGroupFromMember(first.get()));
    EXPECT_EQ(str(KestaAddressBookGetGroupName(home.get())), "g");

    EXPECT_EQ(KestaAddressBookAddPerson(h.get(), zed.get()), 1);  // a move, not a second row
    EXPECT_EQ(sqlite(path, "select id,name,parent from person order by id"), "1|Zed|2\n2|Amy|1\n");
    EXPECT_EQ(KestaAddressBookUpdatePersonName(amy.get(), "Amy O'Hara"), 1);
    EXPECT_EQ(sqlite(path, "select name from person where id=2"), "Amy O'Hara\n");

    // a trigger of the file refuses one value: the insertion is undone and
    // the object is outside the book again, with its pending attributes
    sqlite(path, "create trigger refuse before insert on attribute when new.text_value='boom' "
                 "begin select raise(abort,'refused'); end");
    Person bad(KestaAddressBookCreatePerson("Bad"));
    ASSERT_EQ(KestaAddressBookAddPersonStringAttr(bad.get(), 7, "boom"), 1);
    EXPECT_EQ(KestaAddressBookAddPerson(g.get(), bad.get()), 0);
    EXPECT_EQ(sqlite(path, "select count(*) from person where name='Bad'"), "0\n");
    EXPECT_EQ(KestaAddressBookGetPersonStringAttrCount(bad.get(), 7), 1);
    sqlite(path, "drop trigger refuse");
    EXPECT_EQ(KestaAddressBookAddPerson(g.get(), bad.get()), 1);
    EXPECT_EQ(sqlite(path, "select p.name,a.text_value from person p join attribute a on a.personid=p.id"),
              "Bad|boom\n");

    // several at once: on failure every object is as before
    sqlite(path, "create trigger refuse before insert on person when new.name='Late' "
                 "begin select raise(abort,'refused'); end");
    Person early(KestaAddressBookCreatePerson("Early")), late(KestaAddressBookCreatePerson("Late"));
    KESTA_PKI_ADDRESSBOOK_PERSON *batch[] = {early.get(), zed.get(), late.get()};
    EXPECT_EQ(KestaAddressBookAddPersons(g.get(), batch, 3), 0);
    EXPECT_EQ(listed(path, "person", "name||':'||parent"), "Zed:2,Amy O'Hara:1,Bad:1\n");
    EXPECT_EQ(KestaAddressBookDeletePerson(early.get()), -2);  // outside the book again
    Group zeds(KestaAddressBookGetGroupFromMember(zed.get()));
    EXPECT_EQ(str(KestaAddressBookGetGroupName(zeds.get())), "h");

    Book other(KestaAddressBookOpen(fresh_path().c_str()));
    Group og(KestaAddressBookCreateGroup(other.get(), "o", nullptr));
    EXPECT_EQ(KestaAddressBookAddPerson(og.get(), amy.get()), -2);

    EXPECT_EQ(KestaAddressBookDeletePerson(zed.get()), 1);
    EXPECT_EQ(KestaAddressBookDeletePerson(zed.get()), -7);
}

// Bulk deletion: by indexes of the name-ordered list read once, and of
// person objects each in its own book, rows that are gone passed over.
TEST(AddressBook, BulkDeletion)
{
    const std::string path_a = fresh_path(), path_b = fresh_path();
    Book a(KestaAddressBookOpen(path_a.c_str())), b(KestaAddressBookOpen(path_b.c_str()));
    Group ga(KestaAddressBookCreateGroup(a.get(), "ga", nullptr));
    Group gb(KestaAddressBookCreateGroup(b.get(), "gb", nullptr));
    Person a1 = add_person(ga.get(), "a1", {{5, "a1@x"}}), a2 = add_person(ga.get(), "a2", {{5, "a2@x"}});
    Person b1 = add_person(gb.get(), "b1", {{5, "b1@x"}}), b2 = add_person(gb.get(), "b2", {{5, "b2@x"}});

    // a1 and b1 have the same id in their books: each goes from its own
    KESTA_PKI_ADDRESSBOOK_PERSON *mixed[] = {a1.get(), b2.get()};
    EXPECT_EQ(KestaAddressBookDeletePersons(mixed, 2), 1);
    EXPECT_EQ(listed(path_a, "person", "name") + listed(path_a, "attribute", "text_value"),
              "a2\na2@x\n");
    EXPECT_EQ(listed(path_b, "person", "name") + listed(path_b, "attribute", "text_value"),
              "b1\nb1@x\n");
    KESTA_PKI_ADDRESSBOOK_PERSON *again[] = {a1.get(), b1.get()};  // a1 is gone already
    EXPECT_EQ(KestaAddressBookDeletePersons(again, 2), 1);
    EXPECT_EQ(sqlite(path_b, "select count(*) from person"), "0\n");
    Person outside(KestaAddressBookCreatePerson("o"));
    KESTA_PKI_ADDRESSBOOK_PERSON *with_outside[] = {a2.get(), outside.get()};
    EXPECT_EQ(KestaAddressBookDeletePersons(with_outside, 2), -2);
    EXPECT_EQ(KestaAddressBookDeletePersons(nullptr, 1), -2);

    for (const char *name : {"d", "b", "c", "a"}) add_person(ga.get(), name);
    const int32_t first_two[] = {0, 1};
    EXPECT_EQ(KestaAddressBookDeletePersonsByIndexs(ga.get(), first_two, 2), 1);
    EXPECT_EQ(sqlite(path_a, "select group_concat(name) from (select name from person order by name)"), "b,c,d\n");
    const int32_t beyond[] = {0, 4};
    EXPECT_EQ(KestaAddressBookDeletePersonsByIndexs(ga.get(), beyond, 2), 0);
    EXPECT_EQ(sqlite(path_a, "select count(*) from person"), "3\n");

    Group s1(KestaAddressBookCreateGroup(a.get(), "s1", nullptr));
    Group s2(KestaAddressBookCreateGroup(a.get(), "s2", nullptr));
    ASSERT_EQ(KestaAddressBookAddChildGroup(ga.get(), s2.get()), 1);
    ASSERT_EQ(KestaAddressBookAddChildGroup(ga.get(), s1.get()), 1);
    add_person(s2.get(), "in-s2");
    const int32_t second[] = {1};
    EXPECT_EQ(KestaAddressBookDeleteGroupsByIndexs(ga.get(), second, 1), 1);
    EXPECT_EQ(listed(path_a, "usergroup", "name") + sqlite(path_a, "select count(*) from person where name='in-s2'"),
              "ga,s1\n0\n");
    KESTA_PKI_ADDRESSBOOK_GROUP *groups[] = {s1.get(), gb.get()};
    EXPECT_EQ(KestaAddressBookDeleteGroups(groups, 2), 1);
    EXPECT_EQ(listed(path_a, "usergroup", "name") + sqlite(path_b, "select count(*) from usergroup"),
              "ga\n0\n");
}

// Moving and copying persons: copies carry every attribute row.
TEST(AddressBook, MoveAndCopyPersons)
{
    const std::string path = fresh_path();
    Book book(KestaAddressBookOpen(path.c_str()));
    Group g(KestaAddressBookCreateGroup(book.get(), "g", nullptr));
    Group h(KestaAddressBookCreateGroup(book.get(), "h", nullptr));
    Person p = add_person(g.get(), "P", {{5, "p@x"}, {5, "p2@x"}});
    ASSERT_EQ(KestaAddressBookAddPersonCert(p.get(), 0, cert_from(cert_der(0)).get()), 1);
    KESTA_PKI_ADDRESSBOOK_PERSON *one[] = {p.get()};
    EXPECT_EQ(KestaAddressBookCopyPersons(h.get(), one, 1), 1);
    EXPECT_EQ(sqlite(path, "select personid,attrname,coalesce(text_value,hex(blob_value)),isdefault from attribute "
                           "order by id"),
              "1|email|p@x|1\n1|email|p2@x|0\n1|enccert|" + hex_upper(cert_der(0)) + "|1\n" +
                  "2|email|p@x|1\n2|email|p2@x|0\n2|enccert|" + hex_upper(cert_der(0)) + "|1\n");
    EXPECT_EQ(listed(path, "person", "parent"), "1,2\n");
    EXPECT_EQ(KestaAddressBookMovePersons(h.get(), one, 1), 1);
    EXPECT_EQ(listed(path, "person", "parent"), "2,2\n");
    ASSERT_EQ(KestaAddressBookDeletePerson(p.get()), 1);
    EXPECT_EQ(KestaAddressBookCopyPersons(h.get(), one, 1), -7);
}

// Attribute defaults, in memory and in the file alike.
TEST(AddressBook, AttributeDefaults)
{
    const std::string path = fresh_path();
    Book book(KestaAddressBookOpen(path.c_str()));
    Group g(KestaAddressBookCreateGroup(book.get(), "g", nullptr));
    for (bool placed : {false, true}) {
        Person p(KestaAddressBookCreatePerson(placed ? "in book" : "outside"));
        if (placed) {
            ASSERT_EQ(KestaAddressBookAddPerson(g.get(), p.get()), 1);
        }
        for (const char *mail : {"first@x", "second@x", "third@x"})
            ASSERT_EQ(KestaAddressBookAddPersonStringAttr(p.get(), 5, mail), 1);
        EXPECT_EQ(str(KestaAddressBookGetDefaultPersonStringAttr(p.get(), 5)), "first@x") << placed;
        EXPECT_EQ(KestaAddressBookGetPersonStringAttrCount(p.get(), 5), 3);
        EXPECT_EQ(KestaAddressBookGetPersonStringAttr(p.get(), 5, 3), nullptr);
        EXPECT_EQ(KestaAddressBookDeletePersonAttr(p.get(), 5, 0), 1);
        EXPECT_EQ(str(KestaAddressBookGetDefaultPersonStringAttr(p.get(), 5)), "second@x") << placed;
        EXPECT_EQ(KestaAddressBookSetPersonAttrDefault(p.get(), 5, 1), 1);
        EXPECT_EQ(str(KestaAddressBookGetDefaultPersonStringAttr(p.get(), 5)), "third@x") << placed;
        EXPECT_EQ(KestaAddressBookUpdatePersonStringAttr(p.get(), 5, 0, "it's@x"), 1);
        EXPECT_EQ(str(KestaAddressBookGetPersonStringAttr(p.get(), 5, 0)), "it's@x") << placed;
        EXPECT_EQ(KestaAddressBookUpdatePersonStringAttr(p.get(), 5, 2, "none"), placed ? -1 : -7);
        EXPECT_EQ(KestaAddressBookDeletePersonAttr(p.get(), 5, 5), placed ? -1 : -7);
        if (!placed) {
            ASSERT_EQ(KestaAddressBookAddPerson(g.get(), p.get()), 1);
        }
    }
    // both persons now have the same rows, whichever way they came
    EXPECT_EQ(sqlite(path, "select personid,attrname,type,text_value,isdefault from attribute order by personid,id"),
              "1|email|1|it's@x|0\n1|email|1|third@x|1\n2|email|1|it's@x|0\n2|email|1|third@x|1\n");

    struct BadCase {
        int32_t kind;
        int32_t code;
    } bad[] = {{1, -1}, {8, -1}, {-1, -1}};
    Person p(KestaAddressBookCreatePerson("x"));
    for (const BadCase &c : bad) EXPECT_EQ(KestaAddressBookAddPersonStringAttr(p.get(), c.kind, "t"), c.code) << c.kind;
    EXPECT_EQ(KestaAddressBookAddPersonStringAttr(nullptr, 5, "t"), -2);
    EXPECT_EQ(KestaAddressBookAddPersonStringAttr(p.get(), 5, nullptr), -2);
    EXPECT_EQ(KestaAddressBookAddPersonCert(p.get(), 2, cert_from(cert_der(0)).get()), -1);
    EXPECT_EQ(KestaAddressBookGetPersonStringAttrCount(p.get(), 0), -1);
    EXPECT_EQ(KestaAddressBookDeletePersonAttr(p.get(), 8, 0), -1);
}

// A person made outside a book with two certificates and a friendly name
// keeps them, defaults included, when placed; the certificates handed out
// carry the person's name and default texts; a default telephone does not
// travel; the default certificate comes bare.
TEST(AddressBook, CertificatesHandedOut)
{
    const std::string path = fresh_path();
    Book book(KestaAddressBookOpen(path.c_str()));
    Group g(KestaAddressBookCreateGroup(book.get(), "g", nullptr));
    Cert enc = cert_from(cert_der(0)), sign = cert_from(cert_der(1)), later = cert_from(cert_der(2));
    Person p(KestaAddressBookCreatePerson("Zhang San"));
    ASSERT_EQ(KestaAddressBookAddPersonCert(p.get(), 0, enc.get()), 1);
    ASSERT_EQ(KestaAddressBookAddPersonCert(p.get(), 1, sign.get()), 1);
    ASSERT_EQ(KestaAddressBookAddPersonStringAttr(p.get(), 2, "San"), 1);
    // outside the book: replaced by a certificate of another length
    ASSERT_EQ(KestaAddressBookUpdatePersonCert(p.get(), 1, 0, later.get()), 1);
    Cert got(KestaAddressBookGetPersonCert(p.get(), 1, 0));
    EXPECT_EQ(der_of(got.get()), cert_der(2));
    EXPECT_EQ(cert_attr(got.get(), 23), "Zhang San");
    ASSERT_EQ(KestaAddressBookUpdatePersonCert(p.get(), 1, 0, sign.get()), 1);

    ASSERT_EQ(KestaAddressBookAddPerson(g.get(), p.get()), 1);
    EXPECT_EQ(sqlite(path, "select attrname,type,coalesce(text_value,hex(blob_value)),isdefault from attribute "
                           "order by id"),
              "enccert|2|" + hex_upper(cert_der(0)) + "|1\nsigncert|2|" + hex_upper(cert_der(1)) +
                  "|1\nfriendlyname|1|San|1\n");
    for (auto [kind, text] : std::initializer_list<std::pair<int32_t, const char *>>{
             {3, "ACME"}, {4, "R&D"}, {5, "zs@example.org"}, {6, "+86 10 1234"}, {7, "note"}})
        ASSERT_EQ(KestaAddressBookAddPersonStringAttr(p.get(), kind, text), 1);
    ASSERT_EQ(KestaAddressBookAddPersonCert(p.get(), 0, later.get()), 1);
    EXPECT_EQ(KestaAddressBookGetPersonCertCount(p.get(), 0), 2);

    Cert second_enc(KestaAddressBookGetPersonCert(p.get(), 0, 1));
    EXPECT_EQ(der_of(second_enc.get()), cert_der(2));
    const std::pair<int32_t, const char *> carried[] = {
        {22, "San"}, {23, "Zhang San"}, {24, "ACME"}, {25, "R&D"}, {26, "zs@example.org"}};
    for (auto [type, text] : carried) EXPECT_EQ(cert_attr(second_enc.get(), type), text) << type;
    EXPECT_EQ(KestaAddressBookGetPersonCert(p.get(), 0, 2), nullptr);

    Cert bare(KestaAddressBookGetDefaultPersonCert(p.get(), 0));
    EXPECT_EQ(der_of(bare.get()), cert_der(0));
    EXPECT_EQ(cert_attr(bare.get(), 23), "<none>");
    EXPECT_EQ(cert_attr(bare.get(), 22), "<none>");

    ASSERT_EQ(KestaAddressBookUpdatePersonCert(p.get(), 0, 1, sign.get()), 1);
    EXPECT_EQ(sqlite(path, "select hex(blob_value) from attribute where attrname='enccert' order by id"),
              hex_upper(cert_der(0)) + "\n" + hex_upper(cert_der(1)) + "\n");
    EXPECT_EQ(KestaAddressBookUpdatePersonCert(p.get(), 0, 2, sign.get()), -1);

    Person q = add_person(g.get(), "Li Si", {{6, "+86 21 5555"}});
    ASSERT_EQ(KestaAddressBookAddPersonCert(q.get(), 1, later.get()), 1);

    KESTA_PKI_CERT **all = nullptr;
    int32_t count = -1;
    ASSERT_EQ(KestaAddressBookGetAllCert(book.get(), &all, &count), 1);
    ASSERT_EQ(count, 4);
    struct Expect {
        int which;
        const char *name, *friendly;
    } expect[] = {{0, "Zhang San", "San"}, {1, "Zhang San", "San"}, {1, "Zhang San", "San"}, {2, "Li Si", "<none>"}};
    for (int32_t i = 0; i < count; ++i) {
        Cert c(all[i]);
        EXPECT_EQ(der_of(c.get()), cert_der(expect[i].which)) << i;
        EXPECT_EQ(cert_attr(c.get(), 23), expect[i].name) << i;
        EXPECT_EQ(cert_attr(c.get(), 22), expect[i].friendly) << i;
    }
    KestaPKICryptoFreeMemory(all);
    EXPECT_EQ(KestaAddressBookGetAllCert(book.get(), nullptr, &count), -1);
    EXPECT_EQ(KestaAddressBookGetAllCert(book.get(), &all, nullptr), -2);

    Book empty(KestaAddressBookOpen(fresh_path().c_str()));
    all = reinterpret_cast<KESTA_PKI_CERT **>(&count);
    ASSERT_EQ(KestaAddressBookGetAllCert(empty.get(), &all, &count), 1);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(count, 0);

    // a certificate row that is no certificate spoils the whole list
    sqlite(path, "update attribute set blob_value=x'300100' where id=1");
    EXPECT_EQ(KestaAddressBookGetAllCert(book.get(), &all, &count), 0);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(count, 0);
}

// The "others" store shows the user's address book, each certificate once;
// "Others" is an ordinary store file.
TEST(AddressBook, OthersStoreView)
{
    {
        Store empty(kesta_cert_store_open(0, "others"));
        ASSERT_TRUE(empty);
        EXPECT_EQ(kesta_cert_store_getcertcount(empty.get()), 0);
    }
    Book book(KestaAddressBookOpenStore(0));
    ASSERT_TRUE(book);
    EXPECT_TRUE(std::filesystem::exists(std::string(std::getenv("KESTA_ROOT")) + "/user/certs/others"));
    EXPECT_EQ(KestaAddressBookOpenStore(2), nullptr);
    Group g(KestaAddressBookCreateGroup(book.get(), "g", nullptr));
    Cert c0 = cert_from(cert_der(0)), c1 = cert_from(cert_der(1));
    Person p = add_person(g.get(), "Wang Wu", {{5, "ww@example.org"}});
    ASSERT_EQ(KestaAddressBookAddPersonCert(p.get(), 0, c0.get()), 1);
    ASSERT_EQ(KestaAddressBookAddPersonCert(p.get(), 1, c0.get()), 1);  // the same certificate twice
    Person q = add_person(g.get(), "Zhao Liu");
    ASSERT_EQ(KestaAddressBookAddPersonCert(q.get(), 1, c1.get()), 1);

    Store view(kesta_cert_store_open(0, "others"));
    ASSERT_EQ(kesta_cert_store_getcertcount(view.get()), 2);
    Cert first(kesta_cert_store_getcert(view.get(), 0)), second(kesta_cert_store_getcert(view.get(), 1));
    EXPECT_EQ(der_of(first.get()), cert_der(0));
    EXPECT_EQ(cert_attr(first.get(), 23), "Wang Wu");
    EXPECT_EQ(cert_attr(first.get(), 26), "ww@example.org");
    EXPECT_EQ(der_of(second.get()), cert_der(1));
    EXPECT_EQ(cert_attr(second.get(), 23), "Zhao Liu");
    EXPECT_EQ(kesta_cert_store_addcert(view.get(), c1.get()), 0);
    EXPECT_EQ(kesta_cert_store_delete(view.get(), c1.get()), 0);
    EXPECT_EQ(kesta_cert_store_save(view.get()), 0);

    Store plain(kesta_cert_store_open(0, "Others"));
    EXPECT_EQ(kesta_cert_store_getcertcount(plain.get()), 0);
    EXPECT_EQ(kesta_cert_store_addcert(plain.get(), c1.get()), 1);

    // the machine's book is no database: an empty view, the file untouched
    const std::string machine = std::string(std::getenv("KESTA_ROOT")) + "/common/certs";
    std::filesystem::create_directories(machine);
    kesta_test::write_file(machine + "/others", std::string("not a database\n"));
    Store broken(kesta_cert_store_open(1, "others"));
    ASSERT_TRUE(broken);
    EXPECT_EQ(kesta_cert_store_getcertcount(broken.get()), 0);
    EXPECT_EQ(kesta_test::read_text(machine + "/others"), "not a database\n");
}

// A file written by other means, without the columns' constraints: rows
// with NULL names, values and certificates, and a blob that is no
// certificate, are refused one by one; nothing crashes or reads garbage.
TEST(AddressBook, LooseRowsOfAForeignFile)
{
    const std::string path = fresh_path();
    sqlite(path, "create table usergroup(id integer primary key,name text,description text,parent integer);"
                 "create table person(id integer primary key,name text,parent integer);"
                 "create table attribute(id integer primary key,attrname text,personid integer,type integer,"
                 "text_value text,blob_value blob,isdefault integer);"
                 "insert into usergroup values(1,'g',null,0),(2,null,null,0);"
                 "insert into person values(1,null,1),(2,'p',1);"
                 "insert into attribute values(1,'enccert',2,2,null,null,1),(2,'email',2,1,null,null,1),"
                 "(3,'signcert',2,2,null,x'00',1);");
    Book book(KestaAddressBookOpen(path.c_str()));
    ASSERT_TRUE(book);
    EXPECT_EQ(KestaAddressBookGetBaseGroupCount(book.get()), 2);
    EXPECT_EQ(Group(KestaAddressBookGetBaseGroup(book.get(), 0)), nullptr);  // the NULL name sorts first
    Group g(KestaAddressBookGetBaseGroup(book.get(), 1));
    ASSERT_TRUE(g);
    EXPECT_EQ(KestaAddressBookGetMemberCount(g.get()), 2);
    EXPECT_EQ(Person(KestaAddressBookGetMember(g.get(), 0)), nullptr);
    Person p(KestaAddressBookGetMember(g.get(), 1));
    ASSERT_TRUE(p);
    EXPECT_EQ(find_person(book.get(), 0, "*"), NameList{"p"});
    EXPECT_EQ(KestaAddressBookGetPersonCertCount(p.get(), 0), 1);
    EXPECT_EQ(Cert(KestaAddressBookGetPersonCert(p.get(), 0, 0)), nullptr);
    EXPECT_EQ(Cert(KestaAddressBookGetDefaultPersonCert(p.get(), 0)), nullptr);
    EXPECT_EQ(Cert(KestaAddressBookGetPersonCert(p.get(), 1, 0)), nullptr);
    EXPECT_EQ(KestaAddressBookGetPersonStringAttr(p.get(), 5, 0), nullptr);
    EXPECT_EQ(KestaAddressBookGetDefaultPersonStringAttr(p.get(), 5), nullptr);
    KESTA_PKI_CERT **all = nullptr;
    int32_t count = -1;
    EXPECT_EQ(KestaAddressBookGetAllCert(book.get(), &all, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(KestaAddressBookDeleteGroup(g.get()), 1);
    EXPECT_EQ(sqlite(path, "select count(*) from person") + sqlite(path, "select count(*) from attribute"), "0\n0\n");
}
