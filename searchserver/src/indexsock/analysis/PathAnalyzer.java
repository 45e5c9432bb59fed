package indexsock.analysis;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.LowerCaseFilter;
import org.apache.lucene.analysis.TokenStream;
import org.apache.lucene.analysis.Tokenizer;
import org.apache.lucene.analysis.util.CharTokenizer;
import org.apache.lucene.util.AttributeFactory;

/**
 * Splits a file path into its elements: each run of characters between
 * separators is one token, in order, so that a phrase of tokens matches
 * consecutive elements of a path. The Unix form separates on "/" only and
 * keeps case; the Windows form separates on "\" and "/" and lower-cases every
 * element, so that "C:\Data\A.txt" gives "c:", "data" and "a.txt".
 */
public final class PathAnalyzer extends Analyzer {
    /** Longest element kept as one token; longer ones are cut into pieces. */
    static final int MAX_ELEMENT = 4096;

    private final boolean windows;

    private PathAnalyzer(boolean windows) {
        this.windows = windows;
    }

    public static PathAnalyzer unix() {
        return new PathAnalyzer(false);
    }

    public static PathAnalyzer windows() {
        return new PathAnalyzer(true);
    }

    private static final class ElementTokenizer extends CharTokenizer {
        private final boolean windows;

        ElementTokenizer(boolean windows) {
            super(AttributeFactory.DEFAULT_ATTRIBUTE_FACTORY, MAX_ELEMENT);
            this.windows = windows;
        }

        @Override
        protected boolean isTokenChar(int c) {
            return c != '/' && !(windows && c == '\\');
        }
    }

    @Override
    protected TokenStreamComponents createComponents(String fieldName) {
        Tokenizer source = new ElementTokenizer(windows);
        TokenStream result = windows ? new LowerCaseFilter(source) : source;
        return new TokenStreamComponents(source, result);
    }

    @Override
    protected TokenStream normalize(String fieldName, TokenStream in) {
        return windows ? new LowerCaseFilter(in) : in;
    }
}
