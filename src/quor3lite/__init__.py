"""Python interface of the quor3 NPU."""

# The one place of the version: the package metadata is read from this line at build time.
__version__ = "0.1.0"
