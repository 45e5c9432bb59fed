package indexsock;

/**
 * A command the server refuses. A malformed command (status "FM") is one
 * that does not follow the grammar or breaks a rule of its clauses; a refused
 * one (status "FA") is one the sender may not give (no token, an index path
 * outside the roots); any other failure (status "FE") is one of the index or
 * the server.
 */
final class ProtocolException extends Exception {
    private static final long serialVersionUID = 1L;

    static final String MALFORMED = "FM";
    static final String FAILED = "FE";
    static final String REFUSED = "FA";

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

    static ProtocolException refused(String message) {
        return new ProtocolException(REFUSED, message);
    }

    String status() {
        return status;
    }
}
