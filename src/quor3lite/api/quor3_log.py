"""Logger of the NPU package: error and warning lines through ``logging``.

Applications configure the ``quor3lite`` logger the usual way (handlers,
levels, propagation); the package itself adds no handler.
"""
import logging

LOGGER_NAME = "quor3lite"


class _QUOR3Logger:
    def __init__(self, name):
        self.logger = logging.getLogger(name)

    def e(self, text):
        self.logger.error(text)

    def w(self, text):
        self.logger.warning(text)

    def i(self, text):
        self.logger.info(text)

    def d(self, text):
        self.logger.debug(text)


QUOR3Log = _QUOR3Logger(LOGGER_NAME)
