package indexsock;

import indexsock.analysis.Analyzers;

import java.io.IOException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.List;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.TokenStream;
import org.apache.lucene.analysis.tokenattributes.CharTermAttribute;
import org.apache.lucene.analysis.tokenattributes.PositionIncrementAttribute;
import org.apache.lucene.document.LongPoint;
import org.apache.lucene.index.Term;
import org.apache.lucene.search.BooleanClause;
import org.apache.lucene.search.BooleanQuery;
import org.apache.lucene.search.MatchAllDocsQuery;
import org.apache.lucene.search.MatchNoDocsQuery;
import org.apache.lucene.search.PhraseQuery;
import org.apache.lucene.search.PointRangeQuery;
import org.apache.lucene.search.PrefixQuery;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.Sort;
import org.apache.lucene.search.SortField;
import org.apache.lucene.search.SortedNumericSortField;
import org.apache.lucene.search.SortedSetSortField;
import org.apache.lucene.search.TermQuery;
import org.apache.lucene.search.spans.SpanMultiTermQueryWrapper;
import org.apache.lucene.search.spans.SpanNearQuery;
import org.apache.lucene.search.spans.SpanQuery;
import org.apache.lucene.search.spans.SpanTermQuery;
import org.apache.lucene.util.BytesRef;

/**
 * Turns the clauses of a search or delete command into a query, a sort and
 * the return settings.
 *
 * Clauses at the top level must all match. "Expr(M)", "Expr(S)" and
 * "Expr(N)" open a group whose clauses must all match, of which at least one
 * must match, or none of which may match; "Expr(E)" closes it, and the group
 * counts as one clause of the group around it. A group left open at the end,
 * and an "Expr(E)" without an open group, make the command malformed. A field
 * or range clause may override its group's rule with the option "A" (must),
 * "O" (should) or "N" (must not). An empty group matches every document.
 */
final class Queries {
    /** What a search asks back: page size, maximum, distinct, fields. */
    static final class Return {
        int pageSize;
        long maximum;
        boolean distinct;
        final List<String> fields = new ArrayList<>();
    }

    static final int MAX_PAGE = 100000;

    private final FieldOptions options;
    private final int defaultAnalyzer;

    Queries(FieldOptions options, int defaultAnalyzer) {
        this.options = options;
        this.defaultAnalyzer = defaultAnalyzer;
    }

    private static final class Group {
        final char kind;
        final List<BooleanClause> clauses = new ArrayList<>();

        Group(char kind) {
            this.kind = kind;
        }

        BooleanClause.Occur occur() {
            switch (kind) {
                case 'S':
                    return BooleanClause.Occur.SHOULD;
                case 'N':
                    return BooleanClause.Occur.MUST_NOT;
                default:
                    return BooleanClause.Occur.MUST;
            }
        }

        Query build() {
            BooleanQuery.Builder builder = new BooleanQuery.Builder();
            boolean positive = false;
            for (BooleanClause clause : clauses) {
                builder.add(clause);
                positive |= clause.getOccur() != BooleanClause.Occur.MUST_NOT;
            }
            if (!positive) {
                builder.add(new MatchAllDocsQuery(), BooleanClause.Occur.MUST);
            }
            return builder.build();
        }
    }

    /** The query of the field, range and group clauses; allowed lists what else may stand there. */
    Query query(List<Command.Clause> clauses, String allowed) throws ProtocolException {
        Deque<Group> stack = new ArrayDeque<>();
        stack.push(new Group('M'));
        for (Command.Clause clause : clauses) {
            switch (clause.name) {
                case "Expr":
                    if (clause.options.equals("E")) {
                        if (stack.size() == 1) {
                            throw ProtocolException.malformed("group end without a group");
                        }
                        Group done = stack.pop();
                        stack.peek().clauses.add(new BooleanClause(done.build(), stack.peek().occur()));
                    } else {
                        stack.push(new Group(clause.options.charAt(0)));
                    }
                    break;
                case "Fd":
                    add(stack.peek(), fieldQuery(clause), clause.options);
                    break;
                case "Fi":
                    add(stack.peek(), rangeQuery(clause), clause.options);
                    break;
                default:
                    if (!allowed.contains(clause.name)) {
                        throw ProtocolException.malformed("clause " + clause.name + " in a query");
                    }
                    break;
            }
        }
        if (stack.size() > 1) {
            throw ProtocolException.malformed("clause list is not closed");
        }
        return stack.pop().build();
    }

    private static void add(Group group, Query query, String clauseOptions) {
        BooleanClause.Occur occur = group.occur();
        if (clauseOptions.indexOf('A') >= 0) {
            occur = BooleanClause.Occur.MUST;
        } else if (clauseOptions.indexOf('O') >= 0) {
            occur = BooleanClause.Occur.SHOULD;
        } else if (clauseOptions.indexOf('N') >= 0) {
            occur = BooleanClause.Occur.MUST_NOT;
        }
        group.clauses.add(new BooleanClause(query, occur));
    }

    private static void checkLetters(String clauseOptions, String letters, String what) throws ProtocolException {
        int occurs = 0;
        for (char c : clauseOptions.toCharArray()) {
            if (letters.indexOf(c) < 0) {
                throw ProtocolException.malformed("bad options " + clauseOptions + " in " + what);
            }
            if (c == 'A' || c == 'O' || c == 'N') {
                ++occurs;
            }
        }
        if (occurs > 1) {
            throw ProtocolException.malformed("more than one of A, O and N in " + what);
        }
    }

    private Analyzers.Kind kindOf(FieldOptions.Options field) {
        return Analyzers.of(field.analyzer, defaultAnalyzer);
    }

    private Query fieldQuery(Command.Clause clause) throws ProtocolException {
        checkLetters(clause.options, "AONP", "a field clause");
        boolean prefix = clause.options.indexOf('P') >= 0;
        String name = clause.value(0);
        if (!Documents.validName(name)) {
            throw ProtocolException.malformed("bad field name \"" + name + "\"");
        }
        if (clause.values.size() < 2 || clause.value(1).isEmpty()) {
            return new TermQuery(new Term(Documents.PRESENT, name));
        }
        String value = clause.value(1);
        FieldOptions.Options field = options.get(name);
        if (field.binary) {
            throw ProtocolException.malformed("binary field " + name + " is not searchable");
        }
        if (field.isNumber()) {
            if (prefix) {
                throw ProtocolException.malformed("prefix on numeric field " + name);
            }
            return LongPoint.newExactQuery(name, Documents.parseNumber(name, value));
        }
        if (field.isPadded()) {
            Term term = new Term(name, value);
            return prefix ? new PrefixQuery(term) : new TermQuery(term);
        }
        Analyzers.Kind kind = kindOf(field);
        Query whole = textQuery(name, value, Analyzers.get(kind), prefix);
        if (kind == Analyzers.Kind.UNIX_PATH && !prefix) {
            return underDirectory(name, value, whole);
        }
        if (kind != Analyzers.Kind.NAME_OR_TEXT || prefix) {
            return whole;
        }
        // A single word also finds the texts that hold it.
        List<String> words = new ArrayList<>();
        analyse(name, value, Analyzers.words(), words, new ArrayList<>());
        if (words.size() != 1) {
            return whole;
        }
        BooleanQuery.Builder either = new BooleanQuery.Builder();
        either.add(whole, BooleanClause.Occur.SHOULD);
        either.add(new TermQuery(new Term(Analyzers.WORDS_PREFIX + name, words.get(0))), BooleanClause.Occur.SHOULD);
        return either.build();
    }

    /**
     * A phrase of path elements from the root finds the paths that begin
     * with them: where the derived fields are there, only the documents of
     * their one "$under:" term are looked at (UnderDirectoryQuery).
     */
    private static Query underDirectory(String name, String value, Query phrase) throws ProtocolException {
        List<String> elements = Documents.pathElements(name, value);
        if (elements.size() < 2 || !elements.get(0).equals("/")) {
            return phrase;
        }
        StringBuilder path = new StringBuilder();
        for (int i = 1; i < elements.size(); ++i) {
            path.append('/').append(elements.get(i));
        }
        Term under = new Term(Documents.UNDER_PREFIX + name, path.toString());
        Query fast = phrase instanceof PhraseQuery ? new UnderDirectoryQuery((PhraseQuery) phrase, under)
                                                   : UnderDirectoryQuery.filteredBy(phrase, under);
        return new DerivedQuery(phrase, fast);
    }

    /**
     * The range of a padded number field as the derived fields answer it:
     * the numbers whose padded forms lie in the text range, as one point
     * range, and the values that are no such form by their text.
     */
    private static Query paddedRange(String name, int width, String low, String high, Query exact) {
        long most = width >= 19 ? Long.MAX_VALUE : pow10(width) - 1;
        long from = low.isEmpty() ? 0 : firstAtLeast(low, width, most);
        long to = high.isEmpty() ? most : lastAtMost(high, width, most);
        Query numbers = from >= 0 && to >= 0 && from <= to ? longRange(Documents.NUMBER_PREFIX + name, from, to) : null;
        return new DerivedQuery(exact, new PaddedRange(numbers, new TermRange(Documents.ODD_PREFIX + name, low, high)));
    }

    private static Query longRange(String name, long low, long high) {
        return new BoundedPointRange((PointRangeQuery) LongPoint.newRangeQuery(name, low, high));
    }

    private static long pow10(int exponent) {
        long value = 1;
        for (int i = 0; i < exponent; ++i) {
            value *= 10;
        }
        return value;
    }

    /** The padded form of a number, compared as the index compares terms (by their UTF-8 bytes). */
    private static int comparePadded(long number, int width, BytesRef bound) {
        String digits = Long.toString(number);
        StringBuilder padded = new StringBuilder(width);
        for (int i = digits.length(); i < width; ++i) {
            padded.append('0');
        }
        padded.append(digits);
        return new BytesRef(padded).compareTo(bound);
    }

    /** The smallest number up to most whose padded form is at least low; -1 when none. */
    private static long firstAtLeast(String low, int width, long most) {
        BytesRef bound = new BytesRef(low);
        if (comparePadded(most, width, bound) < 0) {
            return -1;
        }
        long lo = 0;
        long hi = most;
        while (lo < hi) {
            long mid = lo + (hi - lo) / 2;
            if (comparePadded(mid, width, bound) >= 0) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }

    /** The largest number up to most whose padded form is at most high; -1 when none. */
    private static long lastAtMost(String high, int width, long most) {
        BytesRef bound = new BytesRef(high);
        if (comparePadded(0, width, bound) > 0) {
            return -1;
        }
        long lo = 0;
        long hi = most;
        while (lo < hi) {
            // The upper middle, so that the search moves; hi - lo + 1 would
            // overflow over the whole range of a 64-bit field.
            long mid = hi - (hi - lo) / 2;
            if (comparePadded(mid, width, bound) <= 0) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        return lo;
    }

    /** The terms of value as the analyser makes them, with their positions. */
    private static void analyse(String name, String value, Analyzer analyzer, List<String> terms,
                                List<Integer> positions) throws ProtocolException {
        try (TokenStream stream = analyzer.tokenStream(name, value)) {
            CharTermAttribute term = stream.addAttribute(CharTermAttribute.class);
            PositionIncrementAttribute increment = stream.addAttribute(PositionIncrementAttribute.class);
            stream.reset();
            int position = -1;
            while (stream.incrementToken()) {
                position += Math.max(increment.getPositionIncrement(), 0);
                terms.add(term.toString());
                positions.add(Math.max(position, 0));
            }
            stream.end();
        } catch (IOException e) {
            throw ProtocolException.failed("cannot analyse the value of " + name + ": " + e.getMessage());
        }
    }

    private static Query textQuery(String name, String value, Analyzer analyzer, boolean prefix)
            throws ProtocolException {
        List<String> terms = new ArrayList<>();
        List<Integer> positions = new ArrayList<>();
        analyse(name, value, analyzer, terms, positions);
        if (terms.isEmpty()) {
            return new MatchNoDocsQuery("no terms in the value of " + name);
        }
        if (terms.size() == 1) {
            Term term = new Term(name, terms.get(0));
            return prefix ? new PrefixQuery(term) : new TermQuery(term);
        }
        if (!prefix) {
            PhraseQuery.Builder phrase = new PhraseQuery.Builder();
            for (int i = 0; i < terms.size(); ++i) {
                phrase.add(new Term(name, terms.get(i)), positions.get(i));
            }
            return phrase.build();
        }
        // A phrase whose last word is a prefix.
        SpanQuery[] spans = new SpanQuery[terms.size()];
        for (int i = 0; i < terms.size() - 1; ++i) {
            spans[i] = new SpanTermQuery(new Term(name, terms.get(i)));
        }
        spans[terms.size() - 1] =
            new SpanMultiTermQueryWrapper<>(new PrefixQuery(new Term(name, terms.get(terms.size() - 1))));
        int gaps = positions.get(terms.size() - 1) - (terms.size() - 1);
        return new SpanNearQuery(spans, Math.max(gaps, 0), true);
    }

    private Query rangeQuery(Command.Clause clause) throws ProtocolException {
        checkLetters(clause.options, "AON", "a range clause");
        String name = clause.value(0);
        if (!Documents.validName(name)) {
            throw ProtocolException.malformed("bad field name \"" + name + "\"");
        }
        String low = clause.value(1);
        String high = clause.value(2);
        FieldOptions.Options field = options.get(name);
        if (field.binary) {
            throw ProtocolException.malformed("binary field " + name + " is not searchable");
        }
        if (field.isNumber()) {
            long lowNumber = low.isEmpty() ? Long.MIN_VALUE : Documents.parseNumber(name, low);
            long highNumber = high.isEmpty() ? Long.MAX_VALUE : Documents.parseNumber(name, high);
            return longRange(name, lowNumber, highNumber);
        }
        if (!field.isPadded()) {
            Analyzer analyzer = Analyzers.get(kindOf(field));
            low = low.isEmpty() ? low : analyzer.normalize(name, low).utf8ToString();
            high = high.isEmpty() ? high : analyzer.normalize(name, high).utf8ToString();
        }
        Query exact = new TermRange(name, low, high);
        int width = Documents.paddedWidth(field);
        return width == 0 ? exact : paddedRange(name, width, low, high, exact);
    }

    /** The sort of the "So" clauses, in order; relevance without any. */
    Sort sort(List<Command.Clause> clauses) throws ProtocolException {
        List<SortField> fields = new ArrayList<>();
        for (Command.Clause clause : clauses) {
            if (!clause.name.equals("So")) {
                continue;
            }
            checkLetters(clause.options, "RDSIFC", "a sort clause");
            boolean reverse = clause.options.indexOf('R') >= 0;
            if (clause.options.indexOf('D') >= 0) {
                fields.add(new SortField(null, SortField.Type.DOC, reverse));
            } else if (clause.options.indexOf('S') >= 0) {
                fields.add(new SortField(null, SortField.Type.SCORE, reverse));
            } else {
                String name = clause.value(0);
                if (!Documents.validName(name)) {
                    throw ProtocolException.malformed("bad field name \"" + name + "\"");
                }
                FieldOptions.Options field = options.get(name);
                if (field.binary || (!field.isNumber() && !field.isPadded() && !kindOf(field).wholeValue())) {
                    throw ProtocolException.malformed("field " + name + " cannot be sorted on");
                }
                if (field.isNumber()) {
                    fields.add(new SortedNumericSortField(name, SortField.Type.LONG, reverse));
                } else {
                    fields.add(new SortedSetSortField(name, reverse));
                }
            }
        }
        return fields.isEmpty() ? Sort.RELEVANCE : new Sort(fields.toArray(new SortField[0]));
    }

    /** The return clause, when there is one. */
    static Return returns(List<Command.Clause> clauses) throws ProtocolException {
        Return result = new Return();
        for (Command.Clause clause : clauses) {
            if (!clause.name.equals("Re")) {
                continue;
            }
            String text = clause.options;
            int i = 0;
            while (i < text.length()) {
                char c = text.charAt(i++);
                if (c == 'D') {
                    result.distinct = true;
                    continue;
                }
                if (c != 'P' && c != 'M') {
                    throw ProtocolException.malformed("bad return option " + c);
                }
                int start = i;
                while (i < text.length() && Character.isDigit(text.charAt(i))) {
                    ++i;
                }
                long number;
                try {
                    number = i == start ? -1 : Long.parseLong(text.substring(start, i));
                } catch (NumberFormatException e) {
                    number = -1;
                }
                if (number < 0 || number > 0xFFFFFFFFL) {
                    throw ProtocolException.malformed("bad number behind return option " + c);
                }
                if (c == 'P') {
                    if (number > MAX_PAGE) {
                        throw ProtocolException.malformed("page size above " + MAX_PAGE);
                    }
                    result.pageSize = (int) number;
                } else {
                    result.maximum = number;
                }
            }
            for (String name : clause.values) {
                if (!Documents.validName(name)) {
                    throw ProtocolException.malformed("bad field name \"" + name + "\"");
                }
                if (!result.fields.contains(name)) {
                    result.fields.add(name);
                }
            }
        }
        return result;
    }
}
