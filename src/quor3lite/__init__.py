"""Python interface of the quor3 NPU."""
