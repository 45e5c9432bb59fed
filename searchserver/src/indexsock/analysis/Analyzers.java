package indexsock.analysis;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.core.SimpleAnalyzer;
import org.apache.lucene.analysis.core.StopAnalyzer;
import org.apache.lucene.analysis.core.WhitespaceAnalyzer;
import org.apache.lucene.analysis.en.EnglishAnalyzer;
import org.apache.lucene.analysis.standard.StandardAnalyzer;

/**
 * How the text of a field is turned into terms. A field names its analyser
 * with "A<n>" in its options; a field that names none takes the default of
 * its index ("T<n>" when the index was opened), and without that is indexed
 * as it is. The two numberings mean different things: index defaults are
 * the general-purpose analysers, field numbers say what kind of value the
 * field holds and so how the suite searches it:
 *
 * <pre>
 *   A1  identifiers, numbers, dates, enumerations, machine names: the exact value
 *   A2  names and labels: the whole value, case ignored
 *   A3  text: its words, case ignored
 *   A4  names and message texts: the whole value, case ignored, or one word of it
 *   A5  text: its words without English stop words, case ignored
 *   A6  Unix paths: their elements, case kept, anchored at the root
 *   A7  Windows paths: their elements, case ignored
 *   A8  file names and locations: the whole value, case ignored
 *
 *   T1  Lucene simple     T2  Lucene whitespace   T3  Lucene standard
 *   T4  keyword (exact)   T5  Lucene stop         T6  Unix path
 *   T7  Windows path      T8  whole value, case ignored
 * </pre>
 *
 * The analyser instances are shared by all threads: an analyser keeps its
 * reusable token streams per thread.
 */
public final class Analyzers {
    /** What a field's text becomes. */
    public enum Kind {
        /** The whole value as one term, as it is. */
        EXACT,
        /** The whole value as one term, lower-cased. */
        FOLDED,
        /**
         * The whole value lower-cased, and for a value with white space in
         * it also its words (in a hidden field): a single word finds it.
         */
        NAME_OR_TEXT,
        /** Runs of letters, digits and underscores, lower-cased. */
        WORDS,
        /** WORDS without English stop words. */
        WORDS_WITHOUT_STOP,
        SIMPLE,
        WHITESPACE,
        STANDARD,
        STOP,
        UNIX_PATH,
        WINDOWS_PATH;

        /** Whether the field's terms are its whole value (so it can be sorted on). */
        public boolean wholeValue() {
            return this == EXACT || this == FOLDED || this == NAME_OR_TEXT;
        }
    }

    /** Hidden field that holds the words of a NAME_OR_TEXT field's value. */
    public static final String WORDS_PREFIX = "$words:";

    private static final Kind[] BY_FIELD_NUMBER = {
        null, Kind.EXACT, Kind.FOLDED, Kind.WORDS, Kind.NAME_OR_TEXT,
        Kind.WORDS_WITHOUT_STOP, Kind.UNIX_PATH, Kind.WINDOWS_PATH, Kind.FOLDED,
    };

    private static final Kind[] BY_INDEX_NUMBER = {
        Kind.EXACT, Kind.SIMPLE, Kind.WHITESPACE, Kind.STANDARD, Kind.EXACT,
        Kind.STOP, Kind.UNIX_PATH, Kind.WINDOWS_PATH, Kind.FOLDED,
    };

    private static final Analyzer EXACT = new WholeValueAnalyzer(false);
    private static final Analyzer FOLDED = new WholeValueAnalyzer(true);
    private static final Analyzer WORDS = new WordAnalyzer(false);
    private static final Analyzer WORDS_WITHOUT_STOP = new WordAnalyzer(true);
    private static final Analyzer SIMPLE = new SimpleAnalyzer();
    private static final Analyzer WHITESPACE = new WhitespaceAnalyzer();
    private static final Analyzer STANDARD = new StandardAnalyzer();
    private static final Analyzer STOP = new StopAnalyzer(EnglishAnalyzer.ENGLISH_STOP_WORDS_SET);
    private static final Analyzer UNIX_PATH = PathAnalyzer.unix();
    private static final Analyzer WINDOWS_PATH = PathAnalyzer.windows();

    private Analyzers() {}

    /**
     * The kind of a field with the analyser number fieldNumber of its options
     * (0: none) in an index whose default is indexNumber (0: none). Numbers
     * out of range count as none.
     */
    public static Kind of(int fieldNumber, int indexNumber) {
        if (fieldNumber >= 1 && fieldNumber < BY_FIELD_NUMBER.length) {
            return BY_FIELD_NUMBER[fieldNumber];
        }
        if (indexNumber >= 0 && indexNumber < BY_INDEX_NUMBER.length) {
            return BY_INDEX_NUMBER[indexNumber];
        }
        return Kind.EXACT;
    }

    /** The analyser of a kind; for NAME_OR_TEXT that of its whole value. */
    public static Analyzer get(Kind kind) {
        switch (kind) {
            case FOLDED:
            case NAME_OR_TEXT:
                return FOLDED;
            case WORDS:
                return WORDS;
            case WORDS_WITHOUT_STOP:
                return WORDS_WITHOUT_STOP;
            case SIMPLE:
                return SIMPLE;
            case WHITESPACE:
                return WHITESPACE;
            case STANDARD:
                return STANDARD;
            case STOP:
                return STOP;
            case UNIX_PATH:
                return UNIX_PATH;
            case WINDOWS_PATH:
                return WINDOWS_PATH;
            case EXACT:
            default:
                return EXACT;
        }
    }

    /** The analyser of the hidden words field of a NAME_OR_TEXT field. */
    public static Analyzer words() {
        return WORDS;
    }

    /** Whether a value of a NAME_OR_TEXT field is also indexed by its words. */
    public static boolean hasWords(String value) {
        for (int i = 0; i < value.length(); ++i) {
            if (Character.isWhitespace(value.charAt(i))) {
                return true;
            }
        }
        return false;
    }
}
