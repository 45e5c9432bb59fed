package indexsock;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;

/**
 * Writes reply texts: a code, the sequence clause, further clauses of quoted
 * values and the ending ";". Every quoted value is escaped as commands are:
 * backslashes doubled, then quotes preceded by a backslash. Replies collect
 * in memory and go out on flush().
 */
final class ReplyWriter {
    private final OutputStream out;
    private final StringBuilder text = new StringBuilder();

    ReplyWriter(OutputStream out) {
        this.out = out;
    }

    /** Starts a reply. */
    ReplyWriter begin(String code, String sequence) {
        text.append(code).append("(Seq(\"").append(sequence).append("\")");
        return this;
    }

    /** Appends a clause with the given values. */
    ReplyWriter clause(String name, String... values) {
        text.append(',').append(name).append('(');
        for (int i = 0; i < values.length; ++i) {
            if (i != 0) {
                text.append(',');
            }
            text.append('"');
            escape(values[i]);
            text.append('"');
        }
        text.append(')');
        return this;
    }

    /** Ends the reply. */
    void end() {
        text.append(");");
    }

    /** A complete reply with a status clause. */
    void status(String code, String sequence, String... values) {
        begin(code, sequence).clause("St", values).end();
    }

    int pendingLength() {
        return text.length();
    }

    void flush() throws IOException {
        if (text.length() != 0) {
            out.write(text.toString().getBytes(StandardCharsets.UTF_8));
            text.setLength(0);
        }
        out.flush();
    }

    private void escape(String value) {
        if (value.indexOf('\\') < 0 && value.indexOf('"') < 0) {
            text.append(value);
            return;
        }
        for (int i = 0; i < value.length(); ++i) {
            char c = value.charAt(i);
            if (c == '\\' || c == '"') {
                text.append('\\');
            }
            text.append(c);
        }
    }
}
