package indexsock.analysis;

import java.io.IOException;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.LowerCaseFilter;
import org.apache.lucene.analysis.TokenStream;
import org.apache.lucene.analysis.Tokenizer;
import org.apache.lucene.analysis.tokenattributes.CharTermAttribute;
import org.apache.lucene.analysis.tokenattributes.OffsetAttribute;

/**
 * Splits a file path into its elements: each run of characters between
 * separators is one token, in order, so that a phrase of tokens matches
 * consecutive elements of a path. The Unix form separates on "/" only, keeps
 * case and gives an absolute path the token "/" in front of its first
 * element, so that "/data/x" matches paths that begin with /data/x while
 * "data/x" matches them wherever the elements stand. The Windows form
 * separates on "\" and "/" and lower-cases every element, so that
 * "C:\Data\A.txt" gives "c:", "data" and "a.txt".
 */
public final class PathAnalyzer extends Analyzer {
    /** Longest element kept as one token; longer ones are cut into pieces. */
    static final int MAX_ELEMENT = 4096;
    public static final String ROOT = "/";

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

    /** Reads the whole value, then hands out the root token and the elements. */
    private static final class ElementTokenizer extends Tokenizer {
        private final boolean windows;
        private final CharTermAttribute term = addAttribute(CharTermAttribute.class);
        private final OffsetAttribute offset = addAttribute(OffsetAttribute.class);
        private final StringBuilder text = new StringBuilder();
        private final char[] chunk = new char[4096];
        private int position;
        private boolean rootPending;

        ElementTokenizer(boolean windows) {
            this.windows = windows;
        }

        private boolean separator(char c) {
            return c == '/' || (windows && c == '\\');
        }

        @Override
        public void reset() throws IOException {
            super.reset();
            text.setLength(0);
            for (int got = input.read(chunk); got >= 0; got = input.read(chunk)) {
                text.append(chunk, 0, got);
            }
            position = 0;
            rootPending = !windows && text.length() > 0 && text.charAt(0) == '/';
        }

        @Override
        public boolean incrementToken() {
            clearAttributes();
            if (rootPending) {
                rootPending = false;
                term.append(ROOT);
                offset.setOffset(correctOffset(0), correctOffset(1));
                return true;
            }
            int length = text.length();
            while (position < length && separator(text.charAt(position))) {
                ++position;
            }
            if (position >= length) {
                return false;
            }
            int start = position;
            while (position < length && !separator(text.charAt(position)) && position - start < MAX_ELEMENT) {
                ++position;
            }
            if (position - start == MAX_ELEMENT && Character.isHighSurrogate(text.charAt(position - 1))) {
                --position;
            }
            term.append(text, start, position);
            offset.setOffset(correctOffset(start), correctOffset(position));
            return true;
        }

        @Override
        public void end() throws IOException {
            super.end();
            int last = correctOffset(text.length());
            offset.setOffset(last, last);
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
