// Connection lifecycle.
