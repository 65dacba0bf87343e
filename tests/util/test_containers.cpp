// Array lists and binary search.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kesta/util.h"

namespace {

int g_freed = 0;

// Items are NUL-terminated texts in kesta_malloc memory.
void free_text(void *item)
{
    ++g_freed;
    kesta_free(item);
}

std::string contents(const kesta_arraylist *list)
{
    std::string out;
    for (int32_t i = 0; i < kesta_arraylist_count(list); ++i)
        out += static_cast<const char *>(kesta_arraylist_getitemref(list, i));
    return out;
}

TEST(ArrayList, OwnsItsItemsThroughTheFreeFunction)
{
    g_freed = 0;
    kesta_arraylist *list = kesta_arraylist_new(0, free_text);
    ASSERT_NE(list, nullptr);
    for (const char *t : {"b", "d", "e"}) ASSERT_EQ(kesta_arraylist_add(list, KESTA_STRDUP(t)), 1);
    ASSERT_EQ(kesta_arraylist_insert(list, 0, KESTA_STRDUP("a")), 1);
    ASSERT_EQ(kesta_arraylist_insert(list, 2, KESTA_STRDUP("c")), 1);
    ASSERT_EQ(kesta_arraylist_insert(list, 5, KESTA_STRDUP("f")), 1);  // at the end
    EXPECT_EQ(contents(list), "abcdef");

    char *bad = KESTA_STRDUP("x");
    EXPECT_EQ(kesta_arraylist_insert(list, 7, bad), 0);
    EXPECT_EQ(kesta_arraylist_insert(list, -1, bad), 0);
    EXPECT_EQ(kesta_arraylist_set(list, 6, bad), 0);
    kesta_free(bad);  // refused items stay the caller's

    ASSERT_EQ(kesta_arraylist_set(list, 1, KESTA_STRDUP("B")), 1);  // the old "b" is freed
    EXPECT_EQ(g_freed, 1);
    void *same = kesta_arraylist_getitemref(list, 1);
    ASSERT_EQ(kesta_arraylist_set(list, 1, same), 1);  // putting the same item back frees nothing
    EXPECT_EQ(g_freed, 1);
    ASSERT_EQ(kesta_arraylist_remove(list, 0), 1);
    EXPECT_EQ(g_freed, 2);
    char *taken = static_cast<char *>(kesta_arraylist_take(list, 4));
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(taken, "f");
    kesta_free(taken);
    EXPECT_EQ(contents(list), "Bcde");
    EXPECT_EQ(kesta_arraylist_take(list, 4), nullptr);
    EXPECT_EQ(kesta_arraylist_remove(list, -1), 0);
    EXPECT_EQ(kesta_arraylist_getitemref(list, 4), nullptr);

    for (int i = 0; i < 1000; ++i) ASSERT_EQ(kesta_arraylist_add(list, KESTA_STRDUP("z")), 1);
    EXPECT_EQ(kesta_arraylist_count(list), 1004);
    kesta_arraylist_free(list);
    EXPECT_EQ(g_freed, 2 + 1004);

    // Without a free function the items stay the caller's.
    int a = 1, b = 2;
    kesta_arraylist *borrowed = kesta_arraylist_new(1, nullptr);
    ASSERT_EQ(kesta_arraylist_add(borrowed, &a), 1);
    ASSERT_EQ(kesta_arraylist_add(borrowed, &b), 1);
    ASSERT_EQ(kesta_arraylist_remove(borrowed, 0), 1);
    EXPECT_EQ(kesta_arraylist_getitemref(borrowed, 0), &b);
    kesta_arraylist_free(borrowed);

    EXPECT_EQ(kesta_arraylist_new(-1, nullptr), nullptr);
    EXPECT_EQ(kesta_arraylist_count(nullptr), 0);
    EXPECT_EQ(kesta_arraylist_add(nullptr, &a), 0);
    kesta_arraylist_free(nullptr);
}

int compare_int(const void *key, const void *element)
{
    int k = *static_cast<const int *>(key), e = *static_cast<const int *>(element);
    return k < e ? -1 : k > e ? 1 : 0;
}

TEST(BinarySearch, FindsEveryElementAndNothingElse)
{
    for (size_t n : {0, 1, 2, 3, 10, 101}) {
        std::vector<int> sorted;
        for (size_t i = 0; i < n; ++i) sorted.push_back(int(i * 3));
        for (int key = -2; key <= int(n * 3) + 2; ++key) {
            void *hit = kesta_bsearch(&key, sorted.data(), n, sizeof(int), compare_int);
            bool present = std::binary_search(sorted.begin(), sorted.end(), key);
            if (present) {
                ASSERT_NE(hit, nullptr) << n << " " << key;
                EXPECT_EQ(*static_cast<int *>(hit), key);
            } else {
                EXPECT_EQ(hit, nullptr) << n << " " << key;
            }
        }
    }
    int key = 0;
    EXPECT_EQ(kesta_bsearch(&key, nullptr, 3, sizeof(int), compare_int), nullptr);
    EXPECT_EQ(kesta_bsearch(&key, &key, 1, 0, compare_int), nullptr);
    EXPECT_EQ(kesta_bsearch(&key, &key, 1, sizeof(int), nullptr), nullptr);
}

}  // namespace
