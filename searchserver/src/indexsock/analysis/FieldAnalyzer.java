package indexsock.analysis;

import java.util.function.IntFunction;
import java.util.function.ToIntFunction;

import org.apache.lucene.analysis.Analyzer;
import org.apache.lucene.analysis.DelegatingAnalyzerWrapper;

/**
 * The analyser an index writer is built with. Which analyser a field takes
 * depends on the field options of the connection that adds the document, so
 * each connection thread names its choice (a function from field name to
 * analyser number) before it adds, and this wrapper hands every field to the
 * shared analyser of that number. Fields of a thread that named nothing are
 * indexed verbatim.
 */
public final class FieldAnalyzer extends DelegatingAnalyzerWrapper {
    private static final ThreadLocal<ToIntFunction<String>> CHOICE = new ThreadLocal<>();
    private static final IntFunction<Analyzer> BY_NUMBER = Analyzers::get;

    public FieldAnalyzer() {
        super(PER_FIELD_REUSE_STRATEGY);
    }

    /** Sets the calling thread's choice; null clears it. */
    public static void choose(ToIntFunction<String> choice) {
        if (choice == null) {
            CHOICE.remove();
        } else {
            CHOICE.set(choice);
        }
    }

    @Override
    protected Analyzer getWrappedAnalyzer(String fieldName) {
        ToIntFunction<String> choice = CHOICE.get();
        return BY_NUMBER.apply(choice == null ? Analyzers.NONE : choice.applyAsInt(fieldName));
    }
}
