/*
 * Checks how lists of database names, table names and exclude patterns decide what a backup
 * covers. The Covers functions answer for one name at a time and note in a SelectionMarks which
 * entries were met. The NotFound and Unused functions then read those marks, so they tell the
 * truth only after the names have been asked about.
 */
#include "select/selection.h"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

Selection Make(const Names& databases, const Names& tables, const Names& excludes) {
  Selection selection{databases, tables, {}};
  for (const std::string& text : excludes) {
    NamePattern pattern;
    // A pattern that does not parse is reported with its text, but an EXPECT does not return, so
    // the remaining patterns are still added.
    EXPECT_TRUE(ParseNamePattern(text, &pattern)) << text;
    selection.excludes.push_back(pattern);
  }
  return selection;
}

TEST(SelectionTest, NamesAndPatternsDecideWhatIsCovered) {
  const Selection selection = Make({"shop", "hr"}, {"orders", "staff"}, {"hr.staff", "tmp*"});
  SelectionMarks marks;
  EXPECT_TRUE(CoversDatabase(selection, "shop", &marks));
  EXPECT_FALSE(CoversDatabase(selection, "other", &marks));
  EXPECT_TRUE(CoversTable(selection, "shop", "orders", &marks));
  EXPECT_TRUE(CoversTable(selection, "shop", "staff", &marks));
  EXPECT_FALSE(CoversTable(selection, "shop", "items", &marks));
  EXPECT_FALSE(CoversTable(selection, "hr", "staff", &marks));  // named, then left out
  EXPECT_FALSE(CoversRoutines(selection));
  // hr is listed as not found although one of its tables was asked about above: only
  // CoversDatabase marks a database.
  EXPECT_EQ(DatabasesNotFound(selection, marks), Names{"hr"});
  EXPECT_EQ(TablesNotFound(selection, marks), Names{});
  EXPECT_EQ(ExcludesUnused(selection, marks), Names{"tmp*"});
}

TEST(SelectionTest, NoNamesCoverEverythingButWhatPatternsLeaveOut) {
  const Selection selection = Make({}, {}, {"tmp*", "*.cache_?"});
  SelectionMarks marks;
  EXPECT_TRUE(CoversDatabase(selection, "shop", &marks));
  EXPECT_FALSE(CoversDatabase(selection, "tmp1", &marks));
  EXPECT_TRUE(CoversTable(selection, "shop", "cache_12", &marks));
  // The question mark stands for exactly one character, so cache_1 is left out while cache_12
  // above stays.
  EXPECT_FALSE(CoversTable(selection, "shop", "cache_1", &marks));
  EXPECT_TRUE(CoversRoutines(selection));
  EXPECT_EQ(ExcludesUnused(selection, marks), Names{});
  EXPECT_EQ(TablesNotFound(selection, marks), Names{});
}

// The answers are ignored here, as only the marks they leave matter. Table c is met in one set and
// a in the other, so after the merge b alone is still not found.
TEST(SelectionTest, MarksMergeAndValuesAreAddedOnce) {
  const Selection selection = Make({}, {"a", "b", "c"}, {"x", "y"});
  SelectionMarks first;
  SelectionMarks second;
  CoversTable(selection, "d", "c", &first);
  CoversDatabase(selection, "y", &first);
  CoversTable(selection, "d", "a", &second);
  first.Merge(second);
  EXPECT_EQ(TablesNotFound(selection, first), Names{"b"});
  EXPECT_EQ(ExcludesUnused(selection, first), Names{"x"});

  Names names;
  for (const char* value : {"b", "a", "b", "B", "a"}) AddOnce(&names, value);
  // The inner parentheses keep the macro from taking the commas in the braces as separate
  // arguments. The first occurrence keeps its place, and B differs from b.
  EXPECT_EQ(names, (Names{"b", "a", "B"}));
  EXPECT_EQ(SingleDatabase(Make({"one"}, {}, {})), "one");
  EXPECT_EQ(SingleDatabase(Make({"one", "two"}, {}, {})), "");
}

}  // namespace
