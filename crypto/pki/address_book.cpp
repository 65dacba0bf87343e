// The address book: an SQLite file of groups (a tree), persons in groups
// and their attribute rows; the book, group and person objects, searches
// with simple star patterns, and the bulk operations.
//
// Caller text reaches a statement only through "%q" quoting or a bound
// parameter. Group changes never let a group become its own ancestor, and
// every walk of the tree remembers the groups it saw, so a cycle written
// into the file by other means cannot make a walk endless.
#include "address_book_internal.h"
#include "cert_internal.h"

#include <kesta/device.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <utility>

using namespace kesta::abook;

namespace kesta::abook {

int32_t exec(KESTA_SQLITE3_DB *db, const Sql &sql)
{
    if (!sql) return kNoMemory;
    return kesta_sqlite3_exec(db, sql.c_str()) == 1 ? kOk : kFailed;
}

std::optional<int64_t> query_number(KESTA_SQLITE3_DB *db, const Sql &sql)
{
    if (!sql) return std::nullopt;
    char *text = kesta_sqlite3_querystring(db, sql.c_str());
    if (!text) return std::nullopt;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    const bool whole = end != text && *end == '\0';
    kesta_free(text);
    if (!whole) return std::nullopt;
    return int64_t(value);
}

int32_t query_ids(KESTA_SQLITE3_DB *db, const Sql &sql, std::vector<int64_t> &ids)
{
    if (!sql) return kNoMemory;
    KESTA_SQLITE3_TABLE *table = kesta_sqlite3_gettable(db, sql.c_str());
    if (!table) return kFailed;
    ids.clear();
    ids.reserve(size_t(table->rows));
    bool ok = table->rows == 0 || table->columns >= 1;  // no row: no column names either
    for (int32_t r = 0; ok && r < table->rows; ++r) {
        const char *cell = table->cells[(r + 1) * table->columns];
        ok = cell != nullptr;
        if (ok) ids.push_back(std::strtoll(cell, nullptr, 10));
    }
    kesta_sqlite3_table_free(table);
    return ok ? kOk : kFailed;
}

}  // namespace kesta::abook

namespace {

// The six statements of a new file, made in this order in one transaction.
const char *const kSchema[] = {
    "create table usergroup(id integer primary key autoincrement,name text not null,description text,"
    "parent integer not null,foreign key(parent) references usergroup(id))",
    "create index index_group_name on usergroup(name)",
    "create table person(id integer primary key autoincrement,name text not null,parent integer not null,"
    "foreign key(parent) references usergroup(id))",
    "create index index_person_name on person(name)",
    "create table attribute(id integer primary key autoincrement,attrname text not null,personid integer not null,"
    "type integer not null,text_value text,blob_value blob,isdefault integer not null,"
    "foreign key(personid) references person(id))",
    "create index index_attribute_name on attribute(attrname)",
};

char *copy_text(const char *text) { return text ? KESTA_STRDUP(text) : nullptr; }

int64_t number(const char *text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

// ---------------------------------------------------------------- objects

KESTA_PKI_ADDRESSBOOK_GROUP *new_group(KESTA_SQLITE3_DB *db, int64_t id, const char *name, const char *description,
                                       int64_t parent)
{
    auto *group = new (std::nothrow) KESTA_PKI_ADDRESSBOOK_GROUP{};
    if (!group) return nullptr;
    group->name = copy_text(name);
    group->description = copy_text(description);
    if (!group->name || (description && !group->description)) {
        kesta_free(group->name);
        kesta_free(group->description);
        delete group;
        return nullptr;
    }
    group->id = id;
    group->parent = parent;
    group->db = db_ref(db);
    return group;
}

KESTA_PKI_ADDRESSBOOK_PERSON *new_person(KESTA_SQLITE3_DB *db, int64_t id, const char *name, int64_t parent)
{
    auto *person = new (std::nothrow) KESTA_PKI_ADDRESSBOOK_PERSON{};
    if (!person) return nullptr;
    person->name = copy_text(name);
    if (!person->name) {
        delete person;
        return nullptr;
    }
    person->id = id;
    person->parent = parent;
    person->db = db_ref(db);
    return person;
}

// Groups of the rows of "select * from usergroup ..." (id, name,
// description, parent), or of "select person.id,person.name,person.parent"
// for persons.
template <class Object, class Make>
int32_t objects_of(KESTA_SQLITE3_DB *db, const Sql &sql, int32_t columns, std::vector<Object *> &out, Make make)
{
    if (!sql) return kNoMemory;
    KESTA_SQLITE3_TABLE *table = kesta_sqlite3_gettable(db, sql.c_str());
    if (!table) return kFailed;
    int32_t code = table->rows == 0 || table->columns == columns ? kOk : kFailed;
    for (int32_t r = 0; code == kOk && r < table->rows; ++r) {
        char **row = table->cells + size_t(r + 1) * size_t(columns);
        Object *object = row[0] && row[1] ? make(row) : nullptr;
        if (!object) code = row[0] && row[1] ? kNoMemory : kFailed;
        else out.push_back(object);
    }
    kesta_sqlite3_table_free(table);
    return code;
}

void free_group(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    if (!group) return;
    kesta_free(group->name);
    kesta_free(group->description);
    if (group->db) kesta_sqlite3_release(group->db);
    delete group;
}

void free_person(KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    if (!person) return;
    kesta_free(person->name);
    if (person->db) kesta_sqlite3_release(person->db);
    delete person;
}

int32_t groups_of(KESTA_SQLITE3_DB *db, const Sql &sql, std::vector<KESTA_PKI_ADDRESSBOOK_GROUP *> &out)
{
    return objects_of(db, sql, 4, out, [db](char **row) {
        return row[3] ? new_group(db, number(row[0]), row[1], row[2], number(row[3])) : nullptr;
    });
}

int32_t persons_of(KESTA_SQLITE3_DB *db, const Sql &sql, std::vector<KESTA_PKI_ADDRESSBOOK_PERSON *> &out)
{
    return objects_of(db, sql, 3, out, [db](char **row) {
        return row[2] ? new_person(db, number(row[0]), row[1], number(row[2])) : nullptr;
    });
}

// The one object of a query by id, or NULL.
template <class Object, class Read>
Object *single(KESTA_SQLITE3_DB *db, const Sql &sql, Read read, void (*release)(Object *))
{
    std::vector<Object *> objects;
    const int32_t code = read(db, sql, objects);
    if (code == kOk && objects.size() == 1) return objects[0];
    for (Object *o : objects) release(o);
    return nullptr;
}

KESTA_PKI_ADDRESSBOOK_GROUP *read_group(KESTA_SQLITE3_DB *db, int64_t id)
{
    return single(db, Sql(sqlite3_mprintf("select * from usergroup where id=%lld", (long long)id)), groups_of,
                  free_group);
}

KESTA_PKI_ADDRESSBOOK_PERSON *read_person(KESTA_SQLITE3_DB *db, int64_t id)
{
    return single(db, Sql(sqlite3_mprintf("select id,name,parent from person where id=%lld", (long long)id)),
                  persons_of, free_person);
}

// The id at index of an ordered id list, or 0.
int64_t id_at(KESTA_SQLITE3_DB *db, const Sql &sql, int32_t index)
{
    std::vector<int64_t> ids;
    if (index < 0 || query_ids(db, sql, ids) != kOk || size_t(index) >= ids.size()) return 0;
    return ids[size_t(index)];
}

// Member lists in name order; equal names keep the order they were made in,
// so that an index means the same row to every reader.
Sql member_groups_sql(int64_t parent)
{
    return Sql(sqlite3_mprintf("select id from usergroup where parent=%lld order by name,id", (long long)parent));
}
Sql member_persons_sql(int64_t parent)
{
    return Sql(sqlite3_mprintf("select id from person where parent=%lld order by name,id", (long long)parent));
}

// ------------------------------------------------------------ group tree

// Whether node is root or lies below it; walks node's ancestors, stopping
// at a group seen twice. None when a step fails.
std::optional<bool> lies_within(KESTA_SQLITE3_DB *db, int64_t node, int64_t root)
{
    std::set<int64_t> seen;
    while (node > 0 && seen.insert(node).second) {
        if (node == root) return true;
        std::optional<int64_t> parent =
            query_number(db, Sql(sqlite3_mprintf("select parent from usergroup where id=%lld", (long long)node)));
        if (!parent) return std::nullopt;
        node = *parent;
    }
    return false;
}

// Hangs a group below target, unless target lies within the group's own
// subtree. In a transaction each test sees the moves made before it.
int32_t reparent_group(KESTA_SQLITE3_DB *db, int64_t group, int64_t target)
{
    std::optional<bool> cycle = lies_within(db, target, group);
    if (!cycle) return kFailed;
    if (*cycle) return kBadArgument;
    return exec(db, Sql(sqlite3_mprintf("update usergroup set parent=%lld where id=%lld", (long long)target,
                                        (long long)group)));
}

int32_t move_person(KESTA_SQLITE3_DB *db, int64_t person, int64_t target)
{
    return exec(db, Sql(sqlite3_mprintf("update person set parent=%lld where id=%lld", (long long)target,
                                        (long long)person)));
}

// Deletes the persons of the ids with their attributes.
int32_t delete_person_rows(KESTA_SQLITE3_DB *db, int64_t id)
{
    int32_t code = exec(db, Sql(sqlite3_mprintf("delete from attribute where personid=%lld", (long long)id)));
    if (code == kOk) code = exec(db, Sql(sqlite3_mprintf("delete from person where id=%lld", (long long)id)));
    return code;
}

// Deletes a group with every group below it, their persons and attributes.
int32_t delete_group_tree(KESTA_SQLITE3_DB *db, int64_t root)
{
    std::set<int64_t> seen{root};
    std::deque<int64_t> queue{root};
    while (!queue.empty()) {
        const long long id = queue.front();
        queue.pop_front();
        std::vector<int64_t> children;
        int32_t code = query_ids(db, Sql(sqlite3_mprintf("select id from usergroup where parent=%lld", id)), children);
        if (code != kOk) return code;
        for (int64_t child : children)
            if (seen.insert(child).second) queue.push_back(child);
        const Sql statements[] = {
            Sql(sqlite3_mprintf("delete from attribute where personid in(select id from person where parent=%lld)",
                                id)),
            Sql(sqlite3_mprintf("delete from person where parent=%lld", id)),
            Sql(sqlite3_mprintf("delete from usergroup where id=%lld", id)),
        };
        for (const Sql &sql : statements)
            if ((code = exec(db, sql)) != kOk) return code;
    }
    return kOk;
}

// 1 when the row of id is in the table ("person" or "usergroup"), -7 when
// it is not, 0 when the probe fails.
int32_t row_present(KESTA_SQLITE3_DB *db, const char *table, int64_t id)
{
    Sql probe(sqlite3_mprintf("select count(*) from %s where id=%lld", table, (long long)id));
    if (!probe) return kNoMemory;
    std::optional<int64_t> present = query_number(db, probe);
    if (!present) return kFailed;
    return *present > 0 ? kOk : kNotFound;
}

// Copies a person row with its attributes into the group. The source must
// be there: an insert that copies nothing leaves no new row id to go on.
int32_t copy_person(KESTA_SQLITE3_DB *db, int64_t source, int64_t group)
{
    int32_t code = row_present(db, "person", source);
    if (code != kOk) return code;
    code = exec(db, Sql(sqlite3_mprintf("insert into person(name,parent) select name,%lld from person where id=%lld",
                                        (long long)group, (long long)source)));
    if (code != kOk) return code;
    const long long copy = kesta_sqlite3_last_insert_rowid(db);
    if (copy <= 0) return kFailed;
    return exec(db, Sql(sqlite3_mprintf("insert into attribute(attrname,personid,type,text_value,blob_value,isdefault) "
                                        "select attrname,%lld,type,text_value,blob_value,isdefault from attribute "
                                        "where personid=%lld order by id",
                                        copy, (long long)source)));
}

// Copies a group with its persons and subgroups under target (which must
// not lie within it). Each source group is copied once, even where the
// file holds a cycle.
int32_t copy_group_tree(KESTA_SQLITE3_DB *db, int64_t root, int64_t target)
{
    std::optional<bool> cycle = lies_within(db, target, root);
    if (!cycle) return kFailed;
    if (*cycle) return kBadArgument;
    std::set<int64_t> seen{root};
    std::deque<std::pair<int64_t, int64_t>> queue{{root, target}};  // source, new parent
    while (!queue.empty()) {
        const auto [source, parent] = queue.front();
        queue.pop_front();
        int32_t code = row_present(db, "usergroup", source);
        if (code != kOk) return code;
        code = exec(db, Sql(sqlite3_mprintf("insert into usergroup(name,description,parent) select "
                                                    "name,description,%lld from usergroup where id=%lld",
                                                    (long long)parent, (long long)source)));
        if (code != kOk) return code;
        const int64_t copy = kesta_sqlite3_last_insert_rowid(db);
        std::vector<int64_t> ids;
        if ((code = query_ids(db, Sql(sqlite3_mprintf("select id from person where parent=%lld", (long long)source)),
                              ids)) != kOk)
            return code;
        for (int64_t person : ids)
            if ((code = copy_person(db, person, copy)) != kOk) return code;
        if ((code = query_ids(db, Sql(sqlite3_mprintf("select id from usergroup where parent=%lld", (long long)source)),
                              ids)) != kOk)
            return code;
        for (int64_t child : ids)
            if (seen.insert(child).second) queue.emplace_back(child, copy);
    }
    return kOk;
}

// ------------------------------------------------------------- placement

// What a person object was before a placement, to restore it on failure.
struct Before {
    KESTA_PKI_ADDRESSBOOK_PERSON *person;
    int64_t id, parent;
    KESTA_SQLITE3_DB *db;
};

// Puts a person into the group: moves a person of this book, inserts one
// from outside with its pending attributes.
int32_t place(KESTA_PKI_ADDRESSBOOK_GROUP *group, KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    KESTA_SQLITE3_DB *db = group->db;
    if (in_book(person)) {
        std::optional<int64_t> present =
            query_number(db, Sql(sqlite3_mprintf("select count(*) from person where id=%lld", (long long)person->id)));
        if (!present) return kFailed;
        if (*present == 1) {
            int32_t code = exec(db, Sql(sqlite3_mprintf("update person set parent=%lld where id=%lld",
                                                        (long long)group->id, (long long)person->id)));
            if (code == kOk) person->parent = group->id;
            return code;
        }
    }
    int32_t code = exec(db, Sql(sqlite3_mprintf("insert into person(id,name,parent) values(null,'%q',%lld)",
                                                person->name, (long long)group->id)));
    if (code != kOk) return code;
    const int64_t id = kesta_sqlite3_last_insert_rowid(db);
    if (id <= 0) return kFailed;
    person->id = id;
    person->parent = group->id;
    if (person->db != db) {
        if (person->db) kesta_sqlite3_release(person->db);
        person->db = db_ref(db);
    }
    for (const PendingAttr &attr : person->pending)
        if ((code = insert_attribute(db, id, attr.kind, attr.text, attr.der, attr.is_default)) != kOk) return code;
    return kOk;
}

// A person object may join a group when it is outside any book or in the
// group's own book; a person of another book would name a row of this one.
bool may_join(const KESTA_PKI_ADDRESSBOOK_GROUP *group, const KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    return person && person->name && (!person->db || person->db == group->db);
}

// Places every person in one transaction; on failure every object is as it
// was before the call.
int32_t place_all(KESTA_PKI_ADDRESSBOOK_GROUP *group, KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count)
{
    std::vector<Before> before;
    before.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        if (!may_join(group, persons[i])) return kBadObject;
        before.push_back({persons[i], persons[i]->id, persons[i]->parent, persons[i]->db});
    }
    Transaction transaction(group->db);
    int32_t code = transaction.begun() ? kOk : kFailed;
    for (int32_t i = 0; code == kOk && i < count; ++i) code = place(group, persons[i]);
    code = transaction.finish(code);
    if (code == kOk) {
        for (int32_t i = 0; i < count; ++i) persons[i]->pending.clear();
        return kOk;
    }
    for (const Before &b : before) {
        KESTA_PKI_ADDRESSBOOK_PERSON *p = b.person;
        if (p->db != b.db) {  // it was inserted: outside the book again
            kesta_sqlite3_release(p->db);
            p->db = b.db;
        }
        p->id = b.id;
        p->parent = b.parent;
    }
    return code;
}

// ------------------------------------------------------------- patterns

// The match fragment of a pattern ("*" alone, a leading and/or trailing
// star, or plain; no other character is a wildcard): 1 with the fragment, 0 for an empty pattern, -1 when the
// text between the stars is longer than KESTA_ADDRESSBOOK_PATTERN_MAX.
int32_t match_fragment(const char *pattern, std::optional<Sql> &fragment)
{
    const size_t length = std::strlen(pattern);
    if (length == 0) return 0;
    if (!std::strcmp(pattern, "*")) {
        fragment.emplace(sqlite3_mprintf(" like '%%'"));
        return kOk;
    }
    const bool lead = pattern[0] == '*';
    const bool trail = length > 1 && pattern[length - 1] == '*';
    const size_t core_length = length - size_t(lead) - size_t(trail);
    if (core_length > KESTA_ADDRESSBOOK_PATTERN_MAX) return kBadArgument;
    const std::string core(pattern + size_t(lead), core_length);
    if (!lead && !trail) {
        fragment.emplace(sqlite3_mprintf("='%q'", core.c_str()));
        return kOk;
    }
    // Only the stars are wildcards: LIKE's own "%" and "_" in the text are
    // matched as themselves.
    std::string literal;
    for (char c : core) {
        if (c == '%' || c == '_' || c == '\\') literal += '\\';
        literal += c;
    }
    if (lead && trail) fragment.emplace(sqlite3_mprintf(" like '%%%q%%' escape '\\'", literal.c_str()));
    else if (lead) fragment.emplace(sqlite3_mprintf(" like '%%%q' escape '\\'", literal.c_str()));
    else fragment.emplace(sqlite3_mprintf(" like '%q%%' escape '\\'", literal.c_str()));
    return kOk;
}

// The attribute a person search field looks at (field 0 is the name).
const char *const kSearchAttr[] = {nullptr, "friendlyname", "organization", "department", "email", "phone"};

// Hands found objects over in a new array: 1, or -7 when there are none.
template <class Object>
int32_t hand_over(std::vector<Object *> &found, Object ***out, int32_t *count, void (*release)(Object *))
{
    if (found.empty()) return kNotFound;
    auto *array = found.size() <= size_t(INT32_MAX) / sizeof(Object *)
                      ? static_cast<Object **>(KestaPKICryptoAllocMemory(int32_t(found.size() * sizeof(Object *))))
                      : nullptr;
    if (!array) {
        KestaPKICryptoFreeMemory(array);
        for (Object *o : found) release(o);
        return kNoMemory;
    }
    std::memcpy(array, found.data(), found.size() * sizeof(Object *));
    *out = array;
    *count = int32_t(found.size());
    return kOk;
}

int32_t find_persons(KESTA_SQLITE3_DB *db, const int64_t *group, int32_t field, const char *pattern,
                     KESTA_PKI_ADDRESSBOOK_PERSON ***persons, int32_t *count)
{
    std::optional<Sql> fragment;
    int32_t code = match_fragment(pattern, fragment);
    if (code != kOk) return code;
    if (!*fragment) return kNoMemory;
    const char *match = fragment->c_str();
    const char *attr = kSearchAttr[field];
    char *text;
    if (!attr && !group)
        text = sqlite3_mprintf("select person.id,person.name,person.parent from person where name%s", match);
    else if (!attr)
        text = sqlite3_mprintf("select person.id,person.name,person.parent from person where parent=%lld  and name%s",
                               (long long)*group, match);
    else if (!group)
        text = sqlite3_mprintf("select person.id,person.name,person.parent from person,attribute where "
                               "person.id=attribute.personid and attribute.attrname='%s' and attribute.text_value%s",
                               attr, match);
    else
        text = sqlite3_mprintf("select person.id,person.name,person.parent from person,attribute where "
                               "person.id=attribute.personid and person.parent=%lld  and attribute.attrname='%s' and "
                               "attribute.text_value%s",
                               (long long)*group, attr, match);
    std::vector<KESTA_PKI_ADDRESSBOOK_PERSON *> found;
    code = persons_of(db, Sql(text), found);
    if (code != kOk) {
        for (auto *p : found) free_person(p);
        return kNoMemory;
    }
    return hand_over(found, persons, count, free_person);
}

bool person_in_book(const KESTA_PKI_ADDRESSBOOK_PERSON *person) { return in_book(person); }
bool group_in_book(const KESTA_PKI_ADDRESSBOOK_GROUP *group) { return valid_group(group); }

// Runs step(book, object id, group id) for every object in one transaction
// of the group's book; an object of no book or of another book fails the
// call before anything changes.
template <class Object>
int32_t each_in_group(KESTA_PKI_ADDRESSBOOK_GROUP *group, Object **objects, int32_t count,
                      bool (*valid)(const Object *), int32_t (*step)(KESTA_SQLITE3_DB *, int64_t, int64_t))
{
    if (!valid_group(group) || !objects || count <= 0) return kBadObject;
    for (int32_t i = 0; i < count; ++i)
        if (!valid(objects[i]) || objects[i]->db != group->db) return kFailed;
    Transaction transaction(group->db);
    int32_t code = transaction.begun() ? kOk : kFailed;
    for (int32_t i = 0; code == kOk && i < count; ++i) code = step(group->db, objects[i]->id, group->id);
    return transaction.finish(code);
}

// ------------------------------------------------------- several books

// Runs one deletion per object, each in its own book: one transaction per
// book, all committed only when every deletion succeeded. Objects must be
// in a book; rows that are gone already are passed over.
template <class Object>
int32_t delete_each(Object **objects, int32_t count, const char *table,
                    int32_t (*remove)(KESTA_SQLITE3_DB *, int64_t), bool (*valid)(const Object *))
{
    if (!objects || count < 1) return kBadObject;
    for (int32_t i = 0; i < count; ++i)
        if (!valid(objects[i])) return kBadObject;
    std::vector<KESTA_SQLITE3_DB *> books;
    for (int32_t i = 0; i < count; ++i)
        if (std::find(books.begin(), books.end(), objects[i]->db) == books.end()) books.push_back(objects[i]->db);
    std::vector<std::unique_ptr<Transaction>> transactions;
    for (KESTA_SQLITE3_DB *db : books) {
        transactions.push_back(std::make_unique<Transaction>(db));
        if (!transactions.back()->begun()) return kFailed;
    }
    int32_t code = kOk;
    for (int32_t i = 0; code == kOk && i < count; ++i) {
        code = row_present(objects[i]->db, table, objects[i]->id);
        if (code == kOk) code = remove(objects[i]->db, objects[i]->id);
        else if (code == kNotFound) code = kOk;
    }
    for (auto &t : transactions) code = t->finish(code);
    return code;
}

// Deletes the members at the indexes of the list read once before.
int32_t delete_by_indexes(KESTA_PKI_ADDRESSBOOK_GROUP *group, const int32_t *indexes, int32_t count, const Sql &list,
                          int32_t (*remove)(KESTA_SQLITE3_DB *, int64_t))
{
    if (!valid_group(group)) return kBadObject;
    if (!indexes || count < 1) return kBadArgument;
    Transaction transaction(group->db);
    if (!transaction.begun()) return kFailed;
    std::vector<int64_t> ids;
    int32_t code = query_ids(group->db, list, ids);
    for (int32_t i = 0; code == kOk && i < count; ++i) {
        if (indexes[i] < 0 || size_t(indexes[i]) >= ids.size()) code = kFailed;
        else code = remove(group->db, ids[size_t(indexes[i])]);
    }
    return transaction.finish(code);
}

// A book's or group's count query: the number, or -1.
int32_t count_of(KESTA_SQLITE3_DB *db, const Sql &sql)
{
    std::optional<int64_t> n = query_number(db, sql);
    return n && *n >= 0 && *n <= INT32_MAX ? int32_t(*n) : -1;
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------ book

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK *KestaAddressBookOpen(const char *path)
{
    if (!path || !*path) return nullptr;
    const bool exists = access(path, F_OK) == 0;
    KESTA_SQLITE3_DB *db = kesta_sqlite3_open(path);
    if (!db) return nullptr;
    bool ok;
    if (exists) {
        ok = true;
        for (const char *probe :
             {"select count(*) from person", "select count(*) from usergroup", "select count(*) from attribute"}) {
            char *answer = kesta_sqlite3_querystring(db, probe);
            ok = ok && answer;
            kesta_free(answer);
        }
    } else {
        Transaction transaction(db);
        int32_t code = transaction.begun() ? kOk : kFailed;
        for (const char *statement : kSchema)
            if (code == kOk) code = kesta_sqlite3_exec(db, statement) == 1 ? kOk : kFailed;
        ok = transaction.finish(code) == kOk;
    }
    auto *book = ok ? new (std::nothrow) KESTA_PKI_ADDRESSBOOK{} : nullptr;
    if (book) book->path = KESTA_STRDUP(path);
    if (!book || !book->path) {
        delete book;
        kesta_sqlite3_release(db);
        if (!exists) unlink(path);
        return nullptr;
    }
    book->db = db;
    return book;
}

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK *KestaAddressBookOpenStore(int32_t kind)
{
    if (kind != KESTA_CERT_STORE_USER && kind != KESTA_CERT_STORE_MACHINE) return nullptr;
    const std::string path = kesta::cert::store_path(kind, "others", true);
    if (path.empty()) return nullptr;
    KESTA_PKI_ADDRESSBOOK *book = KestaAddressBookOpen(path.c_str());
    // The machine's book is read by every user, whatever the umask of whoever made it.
    if (book) chmod(path.c_str(), kind == KESTA_CERT_STORE_MACHINE ? 0644 : 0600);
    return book;
}

KESTA_EXPORT int32_t KestaAddressBookClose(KESTA_PKI_ADDRESSBOOK *book)
{
    if (!book) return 0;
    kesta_free(book->path);
    if (book->db) kesta_sqlite3_release(book->db);
    delete book;
    return 1;
}

// ---------------------------------------------------------------- groups

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookCreateGroup(KESTA_PKI_ADDRESSBOOK *book, const char *name,
                                                                      const char *description)
{
    if (!book || !book->db || !name) return nullptr;
    Transaction transaction(book->db);
    if (!transaction.begun()) return nullptr;
    Sql sql(description ? sqlite3_mprintf("insert into usergroup values(null,'%q','%q',0)", name, description)
                        : sqlite3_mprintf("insert into usergroup values(null,'%q',null,0)", name));
    int32_t code = exec(book->db, sql);
    const int64_t id = code == kOk ? kesta_sqlite3_last_insert_rowid(book->db) : 0;
    if (id <= 0 || transaction.finish(kOk) != kOk) return nullptr;
    return new_group(book->db, id, name, description, 0);
}

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookDupGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    if (!group || !group->db || group->id < 0 || !group->name) return nullptr;
    return new_group(group->db, group->id, group->name, group->description, group->parent);
}

KESTA_EXPORT int32_t KestaAddressBookFreeGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    if (!group) return kBadObject;
    free_group(group);
    return kOk;
}

KESTA_EXPORT int32_t KestaAddressBookDeleteGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    if (!valid_group(group)) return kBadObject;
    const int32_t present = row_present(group->db, "usergroup", group->id);
    if (present != kOk) return present;
    Transaction transaction(group->db);
    if (!transaction.begun()) return kFailed;
    const int32_t code = transaction.finish(delete_group_tree(group->db, group->id));
    if (code == kOk) group->id = group->parent = 0;
    return code;
}

KESTA_EXPORT int32_t KestaAddressBookAddChildGroup(KESTA_PKI_ADDRESSBOOK_GROUP *parent,
                                                   KESTA_PKI_ADDRESSBOOK_GROUP *child)
{
    if (!valid_group(parent) || !valid_group(child) || parent->db != child->db) return kBadObject;
    Sql probe(sqlite3_mprintf("select count(*) from usergroup where id=%lld or id=%lld", (long long)parent->id,
                              (long long)child->id));
    if (!probe) return kNoMemory;
    std::optional<int64_t> present = query_number(parent->db, probe);
    if (!present) return kFailed;
    if (*present != 2) return kNotFound;
    const int32_t code = each_in_group(parent, &child, 1, group_in_book, reparent_group);
    if (code == kOk) child->parent = parent->id;
    return code;
}

KESTA_EXPORT int32_t KestaAddressBookGetBaseGroupCount(KESTA_PKI_ADDRESSBOOK *book)
{
    if (!book || !book->db) return -1;
    return count_of(book->db, Sql(sqlite3_mprintf("select count(*) from usergroup where parent=0")));
}

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookGetBaseGroup(KESTA_PKI_ADDRESSBOOK *book, int32_t index)
{
    if (!book || !book->db) return nullptr;
    const int64_t id = id_at(book->db, member_groups_sql(0), index);
    return id > 0 ? read_group(book->db, id) : nullptr;
}

KESTA_EXPORT int32_t KestaAddressBookGetMemberGroupCount(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    if (!valid_group(group)) return -1;
    return count_of(group->db,
                    Sql(sqlite3_mprintf("select count(*) from usergroup where parent=%lld", (long long)group->id)));
}

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookGetMemberGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                                         int32_t index)
{
    if (!valid_group(group)) return nullptr;
    const int64_t id = id_at(group->db, member_groups_sql(group->id), index);
    return id > 0 ? read_group(group->db, id) : nullptr;
}

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookGetGroupFromMemberGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    if (!valid_group(group) || group->parent <= 0) return nullptr;
    return read_group(group->db, group->parent);
}

KESTA_EXPORT char *KestaAddressBookGetGroupName(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    return group ? copy_text(group->name) : nullptr;
}

KESTA_EXPORT int32_t KestaAddressBookUpdateGroupName(KESTA_PKI_ADDRESSBOOK_GROUP *group, const char *name)
{
    if (!valid_group(group) || !name) return kBadObject;
    if (group->name && !std::strcmp(group->name, name)) return kOk;
    char *copy = KESTA_STRDUP(name);
    if (!copy) return kNoMemory;
    Sql sql(sqlite3_mprintf("update usergroup set name='%q' where id=%lld", name, (long long)group->id));
    Transaction transaction(group->db);
    const int32_t code = transaction.finish(transaction.begun() ? exec(group->db, sql) : kFailed);
    if (code != kOk) {
        kesta_free(copy);
        return code == kNoMemory ? kNoMemory : kFailed;
    }
    kesta_free(group->name);
    group->name = copy;
    return kOk;
}

KESTA_EXPORT char *KestaAddressBookGetGroupDescription(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    return group ? copy_text(group->description) : nullptr;
}

KESTA_EXPORT int32_t KestaAddressBookUpdateGroupDescription(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                            const char *description)
{
    if (!valid_group(group)) return kBadObject;
    if (description && group->description && !std::strcmp(group->description, description)) return kOk;
    char *copy = description ? KESTA_STRDUP(description) : nullptr;
    if (description && !copy) return kNoMemory;
    Sql sql(description ? sqlite3_mprintf("update usergroup set description='%q' where id=%lld", description,
                                          (long long)group->id)
                        : sqlite3_mprintf("update usergroup set description=null where id=%lld", (long long)group->id));
    Transaction transaction(group->db);
    const int32_t code = transaction.finish(transaction.begun() ? exec(group->db, sql) : kFailed);
    if (code != kOk || !copy) {  // a removed description stays on the object, which is not re-read
        kesta_free(copy);
        return code == kOk ? kOk : (code == kNoMemory ? kNoMemory : kFailed);
    }
    kesta_free(group->description);
    group->description = copy;
    return kOk;
}

// --------------------------------------------------------------- persons

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_PERSON *KestaAddressBookCreatePerson(const char *name)
{
    return name ? new_person(nullptr, 0, name, 0) : nullptr;
}

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_PERSON *KestaAddressBookDupMember(KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    if (!person || !person->name) return nullptr;
    KESTA_PKI_ADDRESSBOOK_PERSON *copy = new_person(person->db, person->id, person->name, person->parent);
    if (!copy) return nullptr;
    if (!person->db) {
        try {
            copy->pending = person->pending;
        } catch (const std::bad_alloc &) {
            free_person(copy);
            return nullptr;
        }
    }
    return copy;
}

KESTA_EXPORT int32_t KestaAddressBookFreePerson(KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    if (!person) return kBadObject;
    free_person(person);
    return kOk;
}

KESTA_EXPORT int32_t KestaAddressBookAddPerson(KESTA_PKI_ADDRESSBOOK_GROUP *group, KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    if (!valid_group(group) || !may_join(group, person)) return kBadObject;
    const int32_t present = row_present(group->db, "usergroup", group->id);
    return present == kOk ? place_all(group, &person, 1) : present;
}

KESTA_EXPORT int32_t KestaAddressBookDeletePerson(KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    if (!in_book(person)) return kBadObject;
    const int32_t present = row_present(person->db, "person", person->id);
    if (present != kOk) return present;
    Transaction transaction(person->db);
    if (!transaction.begun()) return kFailed;
    return transaction.finish(delete_person_rows(person->db, person->id));
}

KESTA_EXPORT char *KestaAddressBookGetPersonName(KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    return person ? copy_text(person->name) : nullptr;
}

KESTA_EXPORT int32_t KestaAddressBookUpdatePersonName(KESTA_PKI_ADDRESSBOOK_PERSON *person, const char *name)
{
    if (!person || !name) return kBadObject;
    char *copy = KESTA_STRDUP(name);
    if (!copy) return kNoMemory;
    kesta_free(person->name);
    person->name = copy;
    if (!in_book(person)) return kOk;
    Transaction transaction(person->db);
    if (!transaction.begun()) return kFailed;
    const int32_t code = transaction.finish(exec(
        person->db, Sql(sqlite3_mprintf("update person set name='%q' where id=%lld", name, (long long)person->id))));
    return code == kOk ? kOk : (code == kNoMemory ? kNoMemory : kFailed);
}

KESTA_EXPORT int32_t KestaAddressBookGetMemberCount(KESTA_PKI_ADDRESSBOOK_GROUP *group)
{
    if (!valid_group(group)) return -1;
    return count_of(group->db,
                    Sql(sqlite3_mprintf("select count(*) from person where parent=%lld", (long long)group->id)));
}

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_PERSON *KestaAddressBookGetMember(KESTA_PKI_ADDRESSBOOK_GROUP *group, int32_t index)
{
    if (!valid_group(group)) return nullptr;
    const int64_t id = id_at(group->db, member_persons_sql(group->id), index);
    return id > 0 ? read_person(group->db, id) : nullptr;
}

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookGetGroupFromMember(KESTA_PKI_ADDRESSBOOK_PERSON *person)
{
    if (!in_book(person) || person->parent <= 0) return nullptr;
    return read_group(person->db, person->parent);
}

// ------------------------------------------------------------- searching

KESTA_EXPORT int32_t KestaAddressBookFindGroup(KESTA_PKI_ADDRESSBOOK *book, const char *pattern,
                                               KESTA_PKI_ADDRESSBOOK_GROUP ***groups, int32_t *count)
{
    if (!book || !book->db || !pattern || !groups || !count) return kBadObject;
    std::optional<Sql> fragment;
    int32_t code = match_fragment(pattern, fragment);
    if (code != kOk) return code;
    if (!*fragment) return kNoMemory;
    std::vector<KESTA_PKI_ADDRESSBOOK_GROUP *> found;
    code = groups_of(book->db, Sql(sqlite3_mprintf("select * from usergroup where name%s", fragment->c_str())), found);
    if (code != kOk) {
        for (auto *g : found) free_group(g);
        return kNoMemory;
    }
    return hand_over(found, groups, count, free_group);
}

KESTA_EXPORT int32_t KestaAddressBookFindPerson(KESTA_PKI_ADDRESSBOOK *book, int32_t field, const char *pattern,
                                                KESTA_PKI_ADDRESSBOOK_PERSON ***persons, int32_t *count)
{
    if (!book || !book->db) return kBadObject;
    if (!pattern || !persons || !count || field < 0 || field > 5) return kBadArgument;
    return find_persons(book->db, nullptr, field, pattern, persons, count);
}

KESTA_EXPORT int32_t KestaAddressBookFindMember(KESTA_PKI_ADDRESSBOOK_GROUP *group, int32_t field, const char *pattern,
                                                KESTA_PKI_ADDRESSBOOK_PERSON ***persons, int32_t *count)
{
    if (!valid_group(group)) return kBadObject;
    if (!pattern || !persons || !count || field < 0 || field > 5) return kBadArgument;
    return find_persons(group->db, &group->id, field, pattern, persons, count);
}

// ------------------------------------------------------- bulk operations

KESTA_EXPORT int32_t KestaAddressBookAddPersons(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count)
{
    if (!valid_group(group) || !persons || count <= 0) return kBadObject;
    return place_all(group, persons, count);
}

KESTA_EXPORT int32_t KestaAddressBookAddGroups(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                               KESTA_PKI_ADDRESSBOOK_GROUP **groups, int32_t count)
{
    return each_in_group(group, groups, count, group_in_book, reparent_group);
}

KESTA_EXPORT int32_t KestaAddressBookMoveGroups(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                KESTA_PKI_ADDRESSBOOK_GROUP **groups, int32_t count)
{
    return each_in_group(group, groups, count, group_in_book, reparent_group);
}

KESTA_EXPORT int32_t KestaAddressBookMovePersons(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                 KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count)
{
    return each_in_group(group, persons, count, person_in_book, move_person);
}

KESTA_EXPORT int32_t KestaAddressBookCopyPersons(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                 KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count)
{
    return each_in_group(group, persons, count, person_in_book, copy_person);
}

KESTA_EXPORT int32_t KestaAddressBookCopyGroups(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                KESTA_PKI_ADDRESSBOOK_GROUP **groups, int32_t count)
{
    return each_in_group(group, groups, count, group_in_book, copy_group_tree);
}

KESTA_EXPORT int32_t KestaAddressBookDeletePersonsByIndexs(KESTA_PKI_ADDRESSBOOK_GROUP *group, const int32_t *indexes,
                                                           int32_t count)
{
    return delete_by_indexes(group, indexes, count, member_persons_sql(group ? group->id : 0), delete_person_rows);
}

KESTA_EXPORT int32_t KestaAddressBookDeleteGroupsByIndexs(KESTA_PKI_ADDRESSBOOK_GROUP *group, const int32_t *indexes,
                                                          int32_t count)
{
    return delete_by_indexes(group, indexes, count, member_groups_sql(group ? group->id : 0), delete_group_tree);
}

KESTA_EXPORT int32_t KestaAddressBookDeletePersons(KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count)
{
    return delete_each(persons, count, "person", delete_person_rows, person_in_book);
}

KESTA_EXPORT int32_t KestaAddressBookDeleteGroups(KESTA_PKI_ADDRESSBOOK_GROUP **groups, int32_t count)
{
    return delete_each(groups, count, "usergroup", delete_group_tree, group_in_book);
}

}  // extern "C"
