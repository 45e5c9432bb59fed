package indexsock.analysis;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.core.SimpleAnalyzer;
import org.apache.lucene.analysis.core.StopAnalyzer;
import org.apache.lucene.analysis.core.WhitespaceAnalyzer;
import org.apache.lucene.analysis.en.EnglishAnalyzer;
import org.apache.lucene.analysis.standard.StandardAnalyzer;

/**
 * The analysers by number, as field options ("A<n>") and index options
 * ("T<n>") name them. Number 0 (none) indexes the value verbatim as one
 * token. The instances are shared by all threads: an analyser keeps its
 * reusable token streams per thread.
 */
public final class Analyzers {
    public static final int NONE = 0;
    public static final int SIMPLE = 1;
    public static final int WHITESPACE = 2;
    public static final int STANDARD = 3;
    public static final int KEYWORD = 4;
    public static final int STOP = 5;
    public static final int UNIX_PATH = 6;
    public static final int WINDOWS_PATH = 7;
    public static final int LOWER_KEYWORD = 8;
    public static final int COUNT = 9;

    private static final Analyzer[] BY_NUMBER = {
        new WholeValueAnalyzer(false),
        new SimpleAnalyzer(),
        new WhitespaceAnalyzer(),
        new StandardAnalyzer(),
        new WholeValueAnalyzer(false),
        new StopAnalyzer(EnglishAnalyzer.ENGLISH_STOP_WORDS_SET),
        PathAnalyzer.unix(),
        PathAnalyzer.windows(),
        new WholeValueAnalyzer(true),
    };

    private Analyzers() {}

    /** The analyser of that number; numbers out of range count as none. */
    public static Analyzer get(int number) {
        return number >= 0 && number < COUNT ? BY_NUMBER[number] : BY_NUMBER[NONE];
    }

    /** Whether the analyser turns a value into exactly one token. */
    public static boolean wholeValue(int number) {
        return number == NONE || number == KEYWORD || number == LOWER_KEYWORD || number < 0 || number >= COUNT;
    }
}
