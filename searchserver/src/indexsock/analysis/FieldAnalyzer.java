package indexsock.analysis;

import java.util.function.Function;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.DelegatingAnalyzerWrapper;

/**
 * The analyser an index writer is built with. Which analyser a field takes
 * depends on the field options of the connection that adds the document, so
 * each connection thread names its choice (a function from field name to
 * kind) before it adds, and this wrapper hands every field to the shared
 * analyser of that kind. The hidden word fields always take the word
 * analyser. Fields of a thread that named nothing are indexed verbatim.
 */
public final class FieldAnalyzer extends DelegatingAnalyzerWrapper {
    private static final ThreadLocal<Function<String, Analyzers.Kind>> CHOICE = new ThreadLocal<>();

    public FieldAnalyzer() {
        super(PER_FIELD_REUSE_STRATEGY);
    }

    /** Sets the calling thread's choice; null clears it. */
    public static void choose(Function<String, Analyzers.Kind> choice) {
        if (choice == null) {
            CHOICE.remove();
        } else {
            CHOICE.set(choice);
        }
    }

    @Override
    protected Analyzer getWrappedAnalyzer(String fieldName) {
        if (fieldName.startsWith(Analyzers.WORDS_PREFIX)) {
            return Analyzers.words();
        }
        Function<String, Analyzers.Kind> choice = CHOICE.get();
        return Analyzers.get(choice == null ? Analyzers.Kind.EXACT : choice.apply(fieldName));
    }
}
