"""Sample files for the simulated NPU that the package carries: models and an
embedding table (``python -m quor3lite.sim.samples --out DIR``)."""
