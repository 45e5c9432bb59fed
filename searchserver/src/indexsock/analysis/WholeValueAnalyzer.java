package indexsock.analysis;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.LowerCaseFilter;
import org.apache.lucene.analysis.TokenStream;
import org.apache.lucene.analysis.Tokenizer;
import org.apache.lucene.analysis.core.KeywordTokenizer;
import org.apache.lucene.analysis.miscellaneous.TruncateTokenFilter;

/**
 * The whole value as one token, optionally lower-cased. A token is cut to
 * MAX_CHARS characters so that no value, however long, makes a term the
 * index refuses (a term holds at most 32766 bytes of UTF-8).
 */
public final class WholeValueAnalyzer extends Analyzer {
    /** At most four UTF-8 bytes a character: 8191 characters always fit. */
    public static final int MAX_CHARS = 8191;

    private final boolean lowerCase;

    public WholeValueAnalyzer(boolean lowerCase) {
        this.lowerCase = lowerCase;
    }

    @Override
    protected TokenStreamComponents createComponents(String fieldName) {
        Tokenizer source = new KeywordTokenizer();
        TokenStream result = new TruncateTokenFilter(source, MAX_CHARS);
        if (lowerCase) {
            result = new LowerCaseFilter(result);
        }
        return new TokenStreamComponents(source, result);
    }

    @Override
    protected TokenStream normalize(String fieldName, TokenStream in) {
        return lowerCase ? new LowerCaseFilter(in) : in;
    }
}
