// Typed lists: named access, set modes, sharing, iterators.
#include "baselibrary/buffer.h"
#include "baselibrary/extent.h"
#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// The same names stand literally in the XML texts given to fromBinary below, so a changed value
// here must be changed there too.
QString const A = QStringLiteral("A");
QString const B = QStringLiteral("B");
QString const C = QStringLiteral("C");

// A named get leaves its output alone on failure, so the marker text comes back when the item is
// missing or holds another type. That keeps a failed read apart from an empty string.
QString stringOf(XmlList const& list, QString const& name)
{
    QString value = QStringLiteral("<unset>");
    list.get(value, name);
    return value;
}

// Works like stringOf: -99 means that no int32 item was read, so tests should not store that
// value.
int int32Of(XmlList const& list, QString const& name)
{
    int value = -99;
    list.get(value, name);
    return value;
}

} // namespace

TEST(XmlList, SetCreateAddsRepeatedItemsAndNamedAccessActsOnTheFirst)
{
    XmlList list;
    ASSERT_TRUE(list.set(A, 1, XmlList::eSetCreate));
    ASSERT_TRUE(list.set(B, 9, XmlList::eSetCreate));
    ASSERT_TRUE(list.set(A, 2, XmlList::eSetCreate));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(int32Of(list, A), 1);

    // The items are now A=1, B=9, A=2. next(A) steps over B to the second A; the following call
    // finds no further A, returns false and leaves the iterator null.
    XmlListIterator it = list.first(A);
    EXPECT_EQ(it.getInt32(), 1);
    EXPECT_TRUE(it.next(A));
    EXPECT_EQ(it.getInt32(), 2);
    EXPECT_FALSE(it.next(A));
    EXPECT_TRUE(it.isNull());

    // Modify changes the first match and leaves the later one, giving A=3, B=9, A=2.
    ASSERT_TRUE(list.set(A, 3, XmlList::eSetModify));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(int32Of(list, A), 3);

    // Removes the first A, so the list becomes B=9, A=2 and B moves to the front. The second
    // removal takes the remaining A, and the third finds nothing.
    EXPECT_TRUE(list.remove(A));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(int32Of(list, A), 2);
    EXPECT_EQ(list.first().name(), B);
    EXPECT_TRUE(list.remove(A));
    EXPECT_FALSE(list.remove(A));
    EXPECT_EQ(list.size(), 1u);
}

TEST(XmlList, SetModifyAddsWhenMissingAndOtherModeValuesCreate)
{
    XmlList list;
    ASSERT_TRUE(list.set(A, QStringLiteral("x"), XmlList::eSetModify));
    // 7 is not one of the named modes and must act like eSetCreate: a second A is added, and the
    // named read still finds "x" in the first.
    ASSERT_TRUE(list.set(A, QStringLiteral("y"), static_cast<XmlList::SetTypeE>(7)));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(stringOf(list, A), QStringLiteral("x"));
}

TEST(XmlList, SetModifyOnAnItemOfAnotherTypeFailsAndSetCreateAddsBeside)
{
    XmlList list;
    // The literal suffix picks the overload and with it the stored type: 5u makes a uint32 item,
    // plain 5 an int32 one. Modify does not convert between them, even though the number would fit
    // both.
    ASSERT_TRUE(list.set(A, 5u, XmlList::eSetModify));
    QByteArray const before = list.toBinary();
    EXPECT_FALSE(list.set(A, 5, XmlList::eSetModify));
    EXPECT_FALSE(list.set(A, QStringLiteral("s"), XmlList::eSetModify));
    EXPECT_FALSE(list.set(A, true, XmlList::eSetModify));
    EXPECT_FALSE(list.set(A, QByteArray("b"), XmlList::eSetModify));
    EXPECT_FALSE(list.set(A, XmlList(), XmlList::eSetModify));
    // Comparing the serialised form shows that the refused calls left no partial change behind,
    // which checking the size alone would miss.
    EXPECT_EQ(list.toBinary(), before);
    ASSERT_TRUE(list.set(A, 5, XmlList::eSetCreate));
    EXPECT_EQ(list.size(), 2u);
}

// Two kinds of get differ on failure. The named form keeps the caller's value, so it can be preset
// with a default; the iterator form overwrites it with zero, false or empty, apart from strings.
// Code that switches from one form to the other must mind this.
TEST(XmlList, NamedGetNeedsTheExactTypeAndLeavesOutAloneOnFailure)
{
    XmlList list;
    ASSERT_TRUE(list.set(A, 7u, XmlList::eSetModify));
    int asInt = 42;
    EXPECT_FALSE(list.get(asInt, A));
    EXPECT_EQ(asInt, 42);
    long long asInt64 = 42;
    EXPECT_FALSE(list.get(asInt64, A));
    EXPECT_EQ(asInt64, 42);
    QString asString = QStringLiteral("keep");
    EXPECT_FALSE(list.get(asString, A));
    EXPECT_EQ(asString, QStringLiteral("keep"));
    QByteArray asBytes("keep");
    EXPECT_FALSE(list.get(asBytes, A));
    EXPECT_EQ(asBytes, QByteArray("keep"));
    XmlList asList;
    EXPECT_FALSE(list.get(asList, A));
    unsigned int missing = 5;
    EXPECT_FALSE(list.get(missing, B));
    EXPECT_EQ(missing, 5u);
    EXPECT_FALSE(list.get(missing, QString()));

    // The iterator form writes the default.
    EXPECT_FALSE(list.get(asInt, list.first()));
    EXPECT_EQ(asInt, 0);
    EXPECT_FALSE(list.get(asBytes, list.first()));
    EXPECT_TRUE(asBytes.isEmpty());
    bool flag = true;
    EXPECT_FALSE(list.get(flag, list.first()));
    EXPECT_FALSE(flag);
    unsigned long long big = 9;
    // A null iterator counts as a failed read as well, so the 9 is overwritten with 0.
    EXPECT_FALSE(list.get(big, XmlListIterator()));
    EXPECT_EQ(big, 0u);
    // ...except the string forms, which keep out.
    EXPECT_FALSE(list.get(asString, list.first()));
    EXPECT_EQ(asString, QStringLiteral("keep"));
    unsigned int viaIterator = 0;
    EXPECT_TRUE(list.get(viaIterator, list.first()));
    EXPECT_EQ(viaIterator, 7u);
}

// Runs through the overloads of set one by one, as the literal types select different ones; the
// list staying empty shows that no nameless item slipped in.
TEST(XmlList, EmptyNamesAreRefusedEverywhere)
{
    XmlList list;
    EXPECT_FALSE(list.set(QString(), 1, XmlList::eSetModify));
    EXPECT_FALSE(list.set(QString(), 1u, XmlList::eSetCreate));
    EXPECT_FALSE(list.set(QString(), 1LL, XmlList::eSetModify));
    EXPECT_FALSE(list.set(QString(), 1ULL, XmlList::eSetModify));
    EXPECT_FALSE(list.set(QString(), true, XmlList::eSetModify));
    EXPECT_FALSE(list.set(QString(), QStringLiteral("x"), XmlList::eSetModify));
    EXPECT_FALSE(list.set(QString(), "x", XmlList::eSetModify));
    EXPECT_FALSE(list.set(QString(), QByteArray("x"), XmlList::eSetModify));
    EXPECT_FALSE(list.set(QString(), XmlList(), XmlList::eSetModify));
    EXPECT_TRUE(list.isEmpty());

    XmlList inner;
    // The iterator needs a list item to stand on; otherwise create would fail because of its
    // target and the test would say nothing about the name.
    ASSERT_TRUE(list.set(A, inner, XmlList::eSetModify));
    XmlListIterator it = list.first();
    EXPECT_FALSE(list.create(it, QString(), 1));
    EXPECT_FALSE(list.create(it, QString(), XmlList()));
    EXPECT_TRUE(it.listIterator(QString()).isNull());
    // Stepping to an empty name fails like a search without a match, so the iterator ends up null
    // and its position is lost.
    EXPECT_FALSE(it.next(QString()));
    EXPECT_TRUE(it.isNull());
}

TEST(XmlList, NestedListGetAppendsDeepCopies)
{
    XmlList inner;
    ASSERT_TRUE(inner.set(B, 2, XmlList::eSetModify));
    XmlList list;
    ASSERT_TRUE(list.set(A, inner, XmlList::eSetModify));
    // Later changes of the source do not reach the stored copy.
    ASSERT_TRUE(inner.set(B, 3, XmlList::eSetModify));

    XmlList out;
    // out starts with an item of its own so that appending can be told from replacing: C stays
    // first and the copied B follows, making two.
    ASSERT_TRUE(out.set(C, 1, XmlList::eSetModify));
    ASSERT_TRUE(list.get(out, A));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out.first().name(), C);
    EXPECT_EQ(int32Of(out, B), 2);
    // And changes of the copy read out do not reach the list.
    ASSERT_TRUE(out.set(B, 4, XmlList::eSetModify));
    // Reads the stored list a second time: B must still be 2, not the 3 set in the source nor the
    // 4 set in the copy.
    XmlList again;
    ASSERT_TRUE(list.get(again, A));
    EXPECT_EQ(int32Of(again, B), 2);
}

TEST(XmlList, SetListModifyReplacesTheItemsAndSelfInsertionWorks)
{
    XmlList first, second;
    ASSERT_TRUE(first.set(B, 1, XmlList::eSetModify));
    ASSERT_TRUE(second.set(C, 2, XmlList::eSetModify));
    XmlList list;
    ASSERT_TRUE(list.set(A, first, XmlList::eSetModify));
    // Modify replaces the nested items as a whole instead of merging them, so B from the first
    // list is gone and C alone remains.
    ASSERT_TRUE(list.set(A, second, XmlList::eSetModify));
    EXPECT_EQ(list.size(), 1u);
    XmlList out;
    ASSERT_TRUE(list.get(out, A));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(int32Of(out, C), 2);

    // Source and target are the same list. The nested copy has to hold the state before the
    // insertion, so it contains A but not the new B.
    ASSERT_TRUE(list.set(B, list, XmlList::eSetCreate));
    EXPECT_EQ(list.size(), 2u);
    XmlList self;
    ASSERT_TRUE(list.get(self, B));
    EXPECT_EQ(self.size(), 1u);
    EXPECT_EQ(self.first().name(), A);

    // The list now holds A and B, and both go into the copy that replaces the content of A. The
    // old content must therefore still be readable while the copy is made, or A would lose what it
    // is meant to receive.
    ASSERT_TRUE(list.set(A, list, XmlList::eSetModify));
    XmlList replaced;
    ASSERT_TRUE(list.get(replaced, A));
    EXPECT_EQ(replaced.size(), 2u);
}

TEST(XmlList, CopiesShareTheDocumentButNotTheFlag)
{
    XmlList list;
    ASSERT_TRUE(list.set(A, 1, XmlList::eSetModify));
    // Copying shares the document, so an item set through one holder is seen by the other. The
    // validity flag belongs to the single object, as the broken input below shows.
    XmlList copy = list;
    ASSERT_TRUE(copy.set(B, 2, XmlList::eSetModify));
    EXPECT_EQ(int32Of(list, B), 2);

    XmlList assigned;
    assigned = list;
    EXPECT_EQ(assigned.size(), 2u);

    // fromBinary through the copy replaces the items for every holder.
    XmlList invalid;
    EXPECT_FALSE(invalid.fromBinary("<broken"));
    XmlList invalidCopy = invalid;
    EXPECT_FALSE(invalidCopy.isValid());
    // A successful parse through the copy fills the shared document but sets the flag of that
    // object alone. invalid therefore shows C=3 while isValid() still answers false, so validity
    // must be asked of the object that did the parsing. The root tag here differs from the header
    // keyword and is accepted.
    ASSERT_TRUE(invalidCopy.fromBinary("<l><item name=\"C\" argtype=\"single\"><value type=\"int32\">3</value></item></l>"));
    EXPECT_TRUE(invalidCopy.isValid());
    EXPECT_FALSE(invalid.isValid());
    EXPECT_EQ(int32Of(invalid, C), 3);

    // Replaces the shared items rather than adding to them: list held A and B before and has one
    // item afterwards.
    ASSERT_TRUE(copy.fromBinary("<l><item name=\"C\" argtype=\"single\"><value type=\"int32\">3</value></item></l>"));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(int32Of(list, C), 3);

    // clear() leaves the sharing: the others keep the items.
    EXPECT_TRUE(copy.clear());
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(int32Of(list, C), 3);
    // After clear() the copy works on a document of its own, so adding A there leaves list with
    // its single item.
    ASSERT_TRUE(copy.set(A, 1, XmlList::eSetModify));
    EXPECT_EQ(list.size(), 1u);
}

TEST(XmlList, CloneIsADeepCopyWithItsOwnDocument)
{
    XmlList inner;
    ASSERT_TRUE(inner.set(B, 2, XmlList::eSetModify));
    XmlList list;
    ASSERT_TRUE(list.set(A, inner, XmlList::eSetModify));
    XmlList clone = list.clone();
    EXPECT_TRUE(clone.isValid());
    EXPECT_EQ(clone.toBinary(), list.toBinary());
    // The iterator stands on B inside the nested list of the clone. Changing a nested value checks
    // the depth of the copy: the original must keep 2 while the clone reads 5.
    XmlListIterator it = clone.first().listIterator();
    ASSERT_TRUE(clone.modify(it, 5));
    EXPECT_EQ(list.first().getInt32(B), 2);
    EXPECT_EQ(clone.first().getInt32(B), 5);

    XmlList broken;
    EXPECT_FALSE(broken.fromBinary("<x"));
    // The flag is not cloned: a copy of a list that failed to parse counts as valid.
    EXPECT_TRUE(broken.clone().isValid());
}

TEST(XmlList, AllItemTypesReadThroughIteratorsAndType)
{
    XmlList inner;
    ASSERT_TRUE(inner.set(A, 1, XmlList::eSetModify));
    Quarn::Buffer buffer(QByteArray("buf"));
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("s"), QStringLiteral("text"), XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("i32"), -5, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("u32"), 5u, XmlList::eSetModify));
    // -(2^40) does not fit 32 bits, and 2^63 in the next line does not fit a signed 64-bit
    // integer, so a narrowing or wrongly signed path would change the values read back.
    ASSERT_TRUE(list.set(QStringLiteral("i64"), -(1LL << 40), XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("u64"), 1ULL << 63, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("b"), true, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("d"), buffer, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("l"), inner, XmlList::eSetModify));

    // Follows the order of the set calls above; a type added there needs its entry here. The list
    // item must stay last, because the loop uses its type to tell where isLast() should turn true.
    XmlList::ValueTypeE const expected[] = {XmlList::eTypeString, XmlList::eTypeInt32, XmlList::eTypeUint32,
                                            XmlList::eTypeInt64,  XmlList::eTypeUint64, XmlList::eTypeBool,
                                            XmlList::eTypeByteArray, XmlList::eTypeList};
    XmlListIterator it = list.first();
    for (XmlList::ValueTypeE type : expected) {
        ASSERT_FALSE(it.isNull());
        EXPECT_EQ(it.type(), type) << it.name().toStdString();
        EXPECT_EQ(it.isLast(), type == XmlList::eTypeList);
        it.next();
    }
    // The last next() ran off the end. A null iterator still answers its queries: it reports being
    // last, has the invalid type and an empty name.
    EXPECT_TRUE(it.isNull());
    EXPECT_TRUE(it.isLast());
    EXPECT_EQ(it.type(), XmlList::eTypeInvalid);
    EXPECT_EQ(it.name(), QString());

    EXPECT_EQ(list.first(QStringLiteral("s")).getString(), QStringLiteral("text"));
    EXPECT_EQ(list.first(QStringLiteral("i32")).getInt32(), -5);
    EXPECT_EQ(list.first(QStringLiteral("u32")).getUint32(), 5u);
    EXPECT_EQ(list.first(QStringLiteral("i64")).getInt64(), -(1LL << 40));
    EXPECT_EQ(list.first(QStringLiteral("u64")).getUint64(), 1ULL << 63);
    EXPECT_TRUE(list.first(QStringLiteral("b")).getBool());
    EXPECT_EQ(list.first(QStringLiteral("d")).getQByteArray(), QByteArray("buf"));
    EXPECT_EQ(list.first(QStringLiteral("l")).getXmlList().size(), 1u);
    // Another type or no item gives the default.
    EXPECT_EQ(list.first(QStringLiteral("s")).getInt32(), 0);
    EXPECT_EQ(list.first(QStringLiteral("u32")).getString(), QString());
    EXPECT_TRUE(list.first(QStringLiteral("s")).getXmlList().isEmpty());
    EXPECT_TRUE(XmlListIterator().getQByteArray().isEmpty());
    EXPECT_FALSE(XmlListIterator().getBool());

    Quarn::Buffer out;
    EXPECT_TRUE(list.get(out, list.first(QStringLiteral("d"))));
    EXPECT_EQ(out.toQByteArray(), QByteArray("buf"));
    // Through an iterator, a type mismatch empties the buffer; in the named form further down, the
    // old bytes stay.
    EXPECT_FALSE(list.get(out, list.first(QStringLiteral("s"))));
    EXPECT_EQ(out.size(), 0u);
    Quarn::Buffer named(QByteArray("keep"));
    EXPECT_TRUE(list.get(named, QStringLiteral("d")));
    EXPECT_EQ(named.toQByteArray(), QByteArray("buf"));
    EXPECT_FALSE(list.get(named, QStringLiteral("s")));
    EXPECT_EQ(named.toQByteArray(), QByteArray("buf"));

    XmlList appended;
    EXPECT_FALSE(list.get(appended, list.first(QStringLiteral("s"))));
    EXPECT_TRUE(list.get(appended, list.first(QStringLiteral("l"))));
    // Reading the same list item twice into one output appends its items again, so two items named
    // A stand side by side.
    EXPECT_TRUE(list.get(appended, list.first(QStringLiteral("l"))));
    EXPECT_EQ(appended.size(), 2u);
}

TEST(XmlList, UnknownValueTypesAndMissingValuesAreInvalid)
{
    XmlList list;
    // U has an unknown type word, N no value at all, V an empty list value, and C the type word in
    // another letter case. V alone is usable, so type words must match exactly.
    ASSERT_TRUE(list.fromBinary("<l><item name=\"U\" argtype=\"single\"><value type=\"float\">1.5</value></item>"
                                "<item name=\"N\" argtype=\"single\"/>"
                                "<item name=\"V\" argtype=\"single\"><value type=\"list\"/></item>"
                                "<item name=\"C\" argtype=\"single\"><value type=\"String\">x</value></item></l>"));
    EXPECT_EQ(list.first(QStringLiteral("U")).type(), XmlList::eTypeInvalid);
    EXPECT_EQ(list.first(QStringLiteral("N")).type(), XmlList::eTypeInvalid);
    EXPECT_EQ(list.first(QStringLiteral("V")).type(), XmlList::eTypeList);
    EXPECT_EQ(list.first(QStringLiteral("C")).type(), XmlList::eTypeInvalid);
    QString text;
    EXPECT_FALSE(list.get(text, QStringLiteral("N")));
    EXPECT_FALSE(list.get(text, QStringLiteral("C")));
    // The item exists, so Modify neither falls back to adding a new one nor gives it a value: it
    // fails like a type mismatch.
    EXPECT_FALSE(list.set(QStringLiteral("N"), QStringLiteral("x"), XmlList::eSetModify));
    EXPECT_FALSE(list.modify(list.first(QStringLiteral("N")), 1));
}

TEST(XmlList, NamedLookupsAreCaseSensitive)
{
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("Name"), 1, XmlList::eSetModify));
    int value = 0;
    EXPECT_FALSE(list.get(value, QStringLiteral("name")));
    EXPECT_TRUE(list.first(QStringLiteral("NAME")).isNull());
    // Modify finds no item of exactly this name and adds one, so Name and name live side by side.
    ASSERT_TRUE(list.set(QStringLiteral("name"), 2, XmlList::eSetModify));
    EXPECT_EQ(list.size(), 2u);
}

TEST(XmlList, ModifyChangesOnlyValuesOfTheSameType)
{
    XmlList list;
    ASSERT_TRUE(list.set(A, 1u, XmlList::eSetModify));
    ASSERT_TRUE(list.set(B, QByteArray("x"), XmlList::eSetModify));
    XmlListIterator a = list.first(A);
    EXPECT_TRUE(list.modify(a, 2u));
    EXPECT_FALSE(list.modify(a, 3));
    EXPECT_FALSE(list.modify(a, 3LL));
    EXPECT_FALSE(list.modify(a, 3ULL));
    EXPECT_FALSE(list.modify(a, false));
    EXPECT_FALSE(list.modify(a, "s"));
    // The iterator sees the changed value without being fetched again, and the failed calls in
    // between left it at 2.
    EXPECT_EQ(a.getUint32(), 2u);
    XmlListIterator b = list.first(B);
    Quarn::Buffer buffer(QByteArray("yz"));
    // The cast picks the overload that takes an Extent, so a Buffer is stored through its base.
    EXPECT_TRUE(list.modify(b, static_cast<Quarn::Extent const&>(buffer)));
    EXPECT_EQ(b.getQByteArray(), QByteArray("yz"));
    // An empty byte array is a legal new value: the call succeeds and the item stays, with no
    // bytes in it.
    EXPECT_TRUE(list.modify(b, QByteArray()));
    EXPECT_TRUE(b.getQByteArray().isEmpty());
    EXPECT_FALSE(list.modify(XmlListIterator(), 1u));
}

TEST(XmlList, CreateAddsToTheListItemUnderTheIteratorOnly)
{
    XmlList list;
    // create needs an item whose value is a list, and an empty one is enough. B holds a single
    // number and serves as the refused target further down.
    ASSERT_TRUE(list.set(A, XmlList(), XmlList::eSetModify));
    ASSERT_TRUE(list.set(B, 1, XmlList::eSetModify));
    XmlListIterator it = list.first(A);
    EXPECT_TRUE(list.create(it, QStringLiteral("s"), "latin"));
    EXPECT_TRUE(list.create(it, QStringLiteral("q"), QStringLiteral("q")));
    EXPECT_TRUE(list.create(it, QStringLiteral("i"), -1));
    EXPECT_TRUE(list.create(it, QStringLiteral("u"), 1u));
    // i and I, like u and U, differ in letter case alone. Since lookups are case-sensitive they
    // stay separate items, which the reads below rely on.
    EXPECT_TRUE(list.create(it, QStringLiteral("I"), -2LL));
    EXPECT_TRUE(list.create(it, QStringLiteral("U"), 2ULL));
    EXPECT_TRUE(list.create(it, QStringLiteral("b"), true));
    EXPECT_TRUE(list.create(it, QStringLiteral("d"), QByteArray("d")));
    EXPECT_TRUE(list.create(it, QStringLiteral("e"), Quarn::Extent(QByteArray("e"))));
    XmlList sub;
    ASSERT_TRUE(sub.set(C, 3, XmlList::eSetModify));
    EXPECT_TRUE(list.create(it, QStringLiteral("l"), sub));
    EXPECT_EQ(it.name(), A); // the iterator does not move

    XmlList nested;
    ASSERT_TRUE(list.get(nested, A));
    // One item for each of the ten create calls above, from s to l. Reading them through the
    // iterator by name looks inside the list item, not among its siblings.
    EXPECT_EQ(nested.size(), 10u);
    EXPECT_EQ(it.getString(QStringLiteral("s")), QStringLiteral("latin"));
    EXPECT_EQ(it.getString(QStringLiteral("q")), QStringLiteral("q"));
    EXPECT_EQ(it.getInt32(QStringLiteral("i")), -1);
    EXPECT_EQ(it.getUint32(QStringLiteral("u")), 1u);
    EXPECT_EQ(it.getInt64(QStringLiteral("I")), -2);
    EXPECT_EQ(it.getUint64(QStringLiteral("U")), 2u);
    EXPECT_TRUE(it.getBool(QStringLiteral("b")));
    EXPECT_EQ(it.getQByteArray(QStringLiteral("d")), QByteArray("d"));
    EXPECT_EQ(it.getQByteArray(QStringLiteral("e")), QByteArray("e"));
    EXPECT_EQ(it.getXmlList(QStringLiteral("l")).first().getInt32(), 3);
    EXPECT_EQ(it.getString(QStringLiteral("missing")), QString());
    EXPECT_FALSE(it.getBool(QStringLiteral("missing")));
    EXPECT_EQ(it.getUint64(QStringLiteral("missing")), 0u);

    // On a single item, or nowhere, nothing is added.
    XmlListIterator single = list.first(B);
    QByteArray const before = list.toBinary();
    EXPECT_FALSE(list.create(single, C, 1));
    EXPECT_FALSE(list.create(single, C, sub));
    XmlListIterator none;
    EXPECT_FALSE(list.create(none, C, 1));
    EXPECT_EQ(list.toBinary(), before);
    // Both forms of listIterator give a null iterator on an item that is no list, so a loop over
    // it simply runs zero times.
    EXPECT_TRUE(single.listIterator().isNull());
    EXPECT_TRUE(single.listIterator(C).isNull());
}

TEST(XmlList, ModifyWithAListReplacesTheContentOfTheItem)
{
    XmlList old;
    ASSERT_TRUE(old.set(A, 1, XmlList::eSetModify));
    XmlList replacement;
    ASSERT_TRUE(replacement.set(B, 2, XmlList::eSetModify));
    ASSERT_TRUE(replacement.set(C, 3, XmlList::eSetModify));
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("L"), old, XmlList::eSetModify));
    XmlListIterator it = list.first();
    // The old nested A disappears and the two new items take its place in their order. The
    // iterator stays on the outer item, so it can read the new content straight away.
    EXPECT_TRUE(list.modify(it, replacement));
    XmlList out = it.getXmlList();
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out.first().name(), B);
    XmlListIterator none;
    EXPECT_FALSE(list.modify(none, replacement));
}

TEST(XmlList, NestedIterationAndListIteratorByName)
{
    XmlList inner;
    ASSERT_TRUE(inner.set(A, 1, XmlList::eSetCreate));
    ASSERT_TRUE(inner.set(B, 2, XmlList::eSetCreate));
    ASSERT_TRUE(inner.set(A, 3, XmlList::eSetCreate));
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("L"), inner, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("Empty"), XmlList(), XmlList::eSetModify));

    XmlListIterator outer = list.first();
    XmlListIterator it = outer.listIterator();
    int sum = 0;
    // The plain next() visits items regardless of name, so the sum is 1 + 2 + 3 = 6, and the loop
    // ends when the iterator becomes null.
    for (; !it.isNull(); it.next())
        sum += it.getInt32();
    EXPECT_EQ(sum, 6);
    XmlListIterator b = outer.listIterator(B);
    EXPECT_EQ(b.getInt32(), 2);
    // isLast() looks at the siblings of whatever name: after B comes another A, so B is not last,
    // while the second A is.
    EXPECT_FALSE(b.isLast());
    XmlListIterator a = outer.listIterator(A);
    EXPECT_EQ(a.getInt32(), 1);
    EXPECT_TRUE(a.next(A));
    EXPECT_EQ(a.getInt32(), 3);
    EXPECT_TRUE(a.isLast());
    EXPECT_TRUE(outer.listIterator(C).isNull());
    EXPECT_EQ(outer.getInt32(B), 2);
    // A list item without content gives a null iterator, just like a missing item, so the two
    // cannot be told apart by this call.
    EXPECT_TRUE(list.first(QStringLiteral("Empty")).listIterator().isNull());
    EXPECT_TRUE(XmlListIterator().listIterator().isNull());
}

TEST(XmlList, IteratorRemoveMovesToTheFollowingItem)
{
    XmlList list;
    ASSERT_TRUE(list.set(A, 1, XmlList::eSetCreate));
    ASSERT_TRUE(list.set(B, 2, XmlList::eSetCreate));
    ASSERT_TRUE(list.set(C, 3, XmlList::eSetCreate));
    XmlListIterator it = list.first();
    // A successful remove() already moves on to the next item, here from A to B. A loop that
    // removes must not call next() afterwards, or it would skip an item.
    EXPECT_TRUE(it.remove());
    EXPECT_EQ(it.name(), B);
    ASSERT_TRUE(it.next());
    // Removes C, the last item. Nothing follows it, so the iterator becomes null and a further
    // remove() reports false.
    EXPECT_TRUE(it.remove());
    EXPECT_TRUE(it.isNull());
    EXPECT_FALSE(it.remove());
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.first().name(), B);
}

TEST(XmlList, AnIteratorOnAnItemRemovedElsewhereKeepsItDetached)
{
    XmlList list;
    ASSERT_TRUE(list.set(A, 1, XmlList::eSetCreate));
    ASSERT_TRUE(list.set(B, 2, XmlList::eSetCreate));
    XmlListIterator it = list.first();
    ASSERT_TRUE(list.remove(A));
    // The iterator still holds its node after the list has dropped it, so the value can be read.
    // The node has no siblings any more: it counts as last, and next() ends at null instead of
    // going on to B.
    EXPECT_EQ(it.getInt32(), 1);
    EXPECT_TRUE(it.isLast());
    EXPECT_FALSE(it.next());
    EXPECT_TRUE(it.isNull());

    XmlListIterator survivor = list.first();
    list = XmlList(); // the document lives on through the iterator
    EXPECT_EQ(survivor.getInt32(), 2);
}

TEST(XmlList, IteratorsSkipElementsThatAreNotItems)
{
    XmlList list;
    ASSERT_TRUE(list.fromBinary("<l><version>1</version><item name=\"A\" argtype=\"single\"><value type=\"int32\">1"
                                "</value></item><other/><item name=\"B\" argtype=\"single\"><value type=\"int32\">2"
                                "</value></item><tail/></l>"));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_FALSE(list.isEmpty());
    XmlListIterator it = list.first();
    EXPECT_EQ(it.name(), A);
    // Elements with another tag are passed over: A is not last because B follows behind other, and
    // B is last although tail comes after it.
    EXPECT_FALSE(it.isLast());
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.name(), B);
    EXPECT_TRUE(it.isLast());

    XmlList onlyVersion;
    ASSERT_TRUE(onlyVersion.fromBinary("<l><version>1</version></l>"));
    EXPECT_EQ(onlyVersion.size(), 0u);
    // isEmpty() is not the same as size() == 0: the version element is no item and is not counted,
    // yet it keeps the list from being empty.
    EXPECT_FALSE(onlyVersion.isEmpty());
    EXPECT_TRUE(onlyVersion.first().isNull());
    EXPECT_EQ(onlyVersion.toBinary(), QByteArray("<l>\n <version>1</version>\n</l>\n"));
}

TEST(XmlList, MachineNamesAndExtentsAreStoredAsStringsAndData)
{
    XmlList list;
    Quarn::MachineName const machine(QStringLiteral("node@1234"));
    ASSERT_TRUE(list.set(QStringLiteral("M"), machine.fullName(), XmlList::eSetModify));
    // The explicit length of 3 is needed because the data starts with a zero byte; without it the
    // text would end there and raw would be empty.
    QByteArray raw("\x00xy", 3);
    Quarn::Extent const extent(raw);
    ASSERT_TRUE(list.set(QStringLiteral("E"), extent, XmlList::eSetModify));
    XmlList back;
    // Goes through the text form and back, so the zero byte has to survive the encoding, and the
    // machine name has to be found in a plain string item.
    ASSERT_TRUE(back.fromBinary(list.toBinary()));
    Quarn::MachineName read;
    EXPECT_TRUE(back.get(read, QStringLiteral("M")));
    EXPECT_EQ(read, machine);
    Quarn::MachineName viaIterator;
    EXPECT_TRUE(back.get(viaIterator, back.first()));
    EXPECT_EQ(viaIterator, machine);
    EXPECT_FALSE(back.get(read, QStringLiteral("E")));
    EXPECT_EQ(back.first(QStringLiteral("E")).type(), XmlList::eTypeByteArray);
    QByteArray bytes;
    EXPECT_TRUE(back.get(bytes, QStringLiteral("E")));
    EXPECT_EQ(bytes, raw);
}

TEST(XmlList, ObjectNameNamesTheClassOfAnObjectWrittenIntoAList)
{
    XmlList list;
    EXPECT_FALSE(list.isObject(QStringLiteral("MsgRoute")));
    ASSERT_TRUE(list.setObjectName(QStringLiteral("MsgRoute")));
    // The second call replaces the first name instead of adding another item, so the size stays 1
    // and the later name counts.
    ASSERT_TRUE(list.setObjectName(QStringLiteral("MsgAddress")));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.first().name(), QStringLiteral("QuarnObjectName"));
    EXPECT_TRUE(list.isObject(QStringLiteral("MsgAddress")));
    EXPECT_FALSE(list.isObject(QStringLiteral("msgaddress")));
}

// Compares with literals instead of other constants, because these words are part of the written
// form: a changed keyword would no longer match texts such as the XML inputs above. True and False
// are capitalised, unlike the rest.
TEST(XmlList, KeywordsAreTheWordsOfTheTextForm)
{
    EXPECT_EQ(XmlList::KEYWORD_ITEM, QStringLiteral("item"));
    EXPECT_EQ(XmlList::KEYWORD_NAME, QStringLiteral("name"));
    EXPECT_EQ(XmlList::KEYWORD_VALUE, QStringLiteral("value"));
    EXPECT_EQ(XmlList::KEYWORD_TYPE, QStringLiteral("type"));
    EXPECT_EQ(XmlList::KEYWORD_ARGTYPE, QStringLiteral("argtype"));
    EXPECT_EQ(XmlList::KEYWORD_SINGLE, QStringLiteral("single"));
    EXPECT_EQ(XmlList::KEYWORD_HEADER, QStringLiteral("quarnxmllist"));
    EXPECT_EQ(XmlList::KEYWORD_TRUE, QStringLiteral("True"));
    EXPECT_EQ(XmlList::KEYWORD_FALSE, QStringLiteral("False"));
    EXPECT_EQ(XmlList::TYPE_BYTE_ARRAY, QStringLiteral("data"));
    EXPECT_EQ(XmlList::TYPE_LIST, QStringLiteral("list"));
    EXPECT_EQ(XmlList().getXmlDoc().documentElement().tagName(), QStringLiteral("quarnxmllist"));
}
