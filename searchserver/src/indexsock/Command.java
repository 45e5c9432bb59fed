package indexsock;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * One parsed command: its code, sequence number, clauses in order and whether
 * it came in the queued form (ending ",ESO").
 */
final class Command {
    /** One clause: its name, its options text ("" when none) and its values. */
    static final class Clause {
        final String name;
        final String options;
        final List<String> values;

        Clause(String name, String options, List<String> values) {
            this.name = name;
            this.options = options;
            this.values = Collections.unmodifiableList(new ArrayList<>(values));
        }

        String value(int index) {
            return values.get(index);
        }
    }

    final String code;
    final long sequence;
    final List<Clause> clauses;
    final boolean queued;

    Command(String code, long sequence, List<Clause> clauses, boolean queued) {
        this.code = code;
        this.sequence = sequence;
        this.clauses = Collections.unmodifiableList(new ArrayList<>(clauses));
        this.queued = queued;
    }

    /** The sequence number as the reply writes it (unsigned decimal). */
    String sequenceText() {
        return Long.toUnsignedString(sequence);
    }
}
