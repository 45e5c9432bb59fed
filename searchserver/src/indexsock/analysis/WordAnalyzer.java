package indexsock.analysis;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.LowerCaseFilter;
import org.apache.lucene.analysis.StopFilter;
import org.apache.lucene.analysis.TokenStream;
import org.apache.lucene.analysis.Tokenizer;
import org.apache.lucene.analysis.en.EnglishAnalyzer;
import org.apache.lucene.analysis.util.CharTokenizer;

/**
 * The words of a text: runs of letters, digits, underscores and combining
 * marks, lower-cased, optionally without English stop words. Everything
 * else separates words, so "disk-full: /data" gives "disk", "full" and
 * "data", as a search that splits its text at non-word characters expects.
 */
public final class WordAnalyzer extends Analyzer {
    private final boolean withoutStopWords;

    public WordAnalyzer(boolean withoutStopWords) {
        this.withoutStopWords = withoutStopWords;
    }

    private static final class WordTokenizer extends CharTokenizer {
        @Override
        protected boolean isTokenChar(int c) {
            if (Character.isLetterOrDigit(c) || c == '_') {
                return true;
            }
            int type = Character.getType(c);
            return type == Character.NON_SPACING_MARK || type == Character.COMBINING_SPACING_MARK
                || type == Character.ENCLOSING_MARK;
        }
    }

    @Override
    protected TokenStreamComponents createComponents(String fieldName) {
        Tokenizer source = new WordTokenizer();
        TokenStream result = new LowerCaseFilter(source);
        if (withoutStopWords) {
            result = new StopFilter(result, EnglishAnalyzer.ENGLISH_STOP_WORDS_SET);
        }
        return new TokenStreamComponents(source, result);
    }

    @Override
    protected TokenStream normalize(String fieldName, TokenStream in) {
        return new LowerCaseFilter(in);
    }
}
