package indexsock;

import java.io.IOException;
import java.util.Objects;

import org.apache.lucene.index.FilteredTermsEnum;
import org.apache.lucene.index.Terms;
import org.apache.lucene.index.TermsEnum;
import org.apache.lucene.search.MultiTermQuery;
import org.apache.lucene.search.QueryVisitor;
import org.apache.lucene.util.AttributeSource;
import org.apache.lucene.util.BytesRef;

/**
 * The terms of a field from a lower to an upper bound, both included (either
 * may be open), compared as bytes: what Lucene's TermRangeQuery matches and
 * how it scores, by a walk from the lower bound instead of an automaton.
 * TermRangeQuery compiles its automaton when it is made, which cost a
 * search of a time range as much as the rest of it; a range of a padded
 * field makes two, and most searches never walk them.
 */
final class TermRange extends MultiTermQuery {
    private final BytesRef lower;
    private final BytesRef upper;

    /** A null or empty bound is open. */
    TermRange(String field, String lower, String upper) {
        super(field);
        this.lower = lower == null || lower.isEmpty() ? null : new BytesRef(lower);
        this.upper = upper == null || upper.isEmpty() ? null : new BytesRef(upper);
    }

    @Override
    protected TermsEnum getTermsEnum(Terms terms, AttributeSource atts) throws IOException {
        if (lower != null && upper != null && lower.compareTo(upper) > 0) {
            return TermsEnum.EMPTY;
        }
        TermsEnum all = terms.iterator();
        if (lower == null && upper == null) {
            return all;
        }
        return new FilteredTermsEnum(all, lower != null) {
            {
                if (lower != null) {
                    setInitialSeekTerm(lower);
                }
            }

            @Override
            protected AcceptStatus accept(BytesRef term) {
                return upper == null || term.compareTo(upper) <= 0 ? AcceptStatus.YES : AcceptStatus.END;
            }
        };
    }

    @Override
    public void visit(QueryVisitor visitor) {
        if (visitor.acceptField(getField())) {
            visitor.visitLeaf(this);
        }
    }

    @Override
    public String toString(String field) {
        StringBuilder text = new StringBuilder();
        if (!getField().equals(field)) {
            text.append(getField()).append(':');
        }
        return text.append('[')
            .append(lower == null ? "*" : lower.utf8ToString())
            .append(" TO ")
            .append(upper == null ? "*" : upper.utf8ToString())
            .append(']')
            .toString();
    }

    @Override
    public boolean equals(Object other) {
        if (!super.equals(other)) {
            return false;
        }
        TermRange range = (TermRange) other;
        return Objects.equals(lower, range.lower) && Objects.equals(upper, range.upper);
    }

    @Override
    public int hashCode() {
        return 31 * (31 * super.hashCode() + Objects.hashCode(lower)) + Objects.hashCode(upper);
    }
}
