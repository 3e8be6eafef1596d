"""Programming interface of the quor3 NPU: runtime, language-model session, utilities."""
