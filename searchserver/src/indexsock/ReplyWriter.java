package indexsock;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Writes reply texts: a code, the sequence clause, further clauses of quoted
 * values and the ending ";". Every quoted value is escaped as commands are:
 * backslashes doubled, then quotes preceded by a backslash. Replies collect
 * in memory as their UTF-8 bytes and go out on flush(); a value given as
 * UTF-8 is escaped byte by byte, as neither byte escaped is ever part of a
 * longer character.
 */
final class ReplyWriter {
    private final OutputStream out;
    private byte[] buffer = new byte[16 << 10];
    private int length;

    ReplyWriter(OutputStream out) {
        this.out = out;
    }

    /** Starts a reply. */
    ReplyWriter begin(String code, String sequence) {
        text(code);
        text("(Seq(\"");
        text(sequence);
        text("\")");
        return this;
    }

    /** Appends a clause with the given values. */
    ReplyWriter clause(String name, String... values) {
        put(',');
        text(name);
        put('(');
        for (int i = 0; i < values.length; ++i) {
            if (i != 0) {
                put(',');
            }
            put('"');
            escaped(values[i].getBytes(StandardCharsets.UTF_8));
            put('"');
        }
        put(')');
        return this;
    }

    /** Appends a field clause of a name and a value in UTF-8. */
    ReplyWriter field(String name, byte[] value) {
        text(",Fd(\"");
        escaped(name.getBytes(StandardCharsets.UTF_8));
        text("\",\"");
        escaped(value);
        text("\")");
        return this;
    }

    /** Ends the reply. */
    void end() {
        text(");");
    }

    /** A complete reply with a status clause. */
    void status(String code, String sequence, String... values) {
        begin(code, sequence).clause("St", values).end();
    }

    /** The bytes waiting for flush(). */
    int pendingLength() {
        return length;
    }

    void flush() throws IOException {
        if (length != 0) {
            out.write(buffer, 0, length);
            length = 0;
        }
        out.flush();
    }

    private void room(int more) {
        if (length + more > buffer.length) {
            buffer = Arrays.copyOf(buffer, Math.max(length + more, 2 * buffer.length));
        }
    }

    private void put(char c) {
        room(1);
        buffer[length++] = (byte) c;
    }

    // Codes, sequence texts and clause names: written as UTF-8, unescaped.
    private void text(String text) {
        int n = text.length();
        room(n);
        for (int i = 0; i < n; ++i) {
            char c = text.charAt(i);
            if (c >= 0x80) {
                byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
                room(bytes.length);
                System.arraycopy(bytes, 0, buffer, length, bytes.length);
                length += bytes.length;
                return;
            }
            buffer[length + i] = (byte) c;
        }
        length += n;
    }

    private void escaped(byte[] value) {
        room(2 * value.length);
        for (byte b : value) {
            if (b == '\\' || b == '"') {
                buffer[length++] = '\\';
            }
            buffer[length++] = b;
        }
    }
}
