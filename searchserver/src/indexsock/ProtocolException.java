package indexsock;

/**
 * A command the server refuses. A malformed command (status "FM") is one
 * that does not follow the grammar or breaks a rule of its clauses; any other
 * failure (status "FE") is one of the index or the server.
 */
final class ProtocolException extends Exception {
    private static final long serialVersionUID = 1L;

    static final String MALFORMED = "FM";
    static final String FAILED = "FE";

    private final String status;

    private ProtocolException(String status, String message) {
        super(message);
        this.status = status;
    }

    static ProtocolException malformed(String message) {
        return new ProtocolException(MALFORMED, message);
    }

    static ProtocolException failed(String message) {
        return new ProtocolException(FAILED, message);
    }

    String status() {
        return status;
    }
}
