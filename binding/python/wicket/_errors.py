"""The package's exceptions: Error and StyxError."""

__all__ = ["Error", "StyxError"]


def _rebuild(cls, msg, code):
    error = cls.__new__(cls)
    Error.__init__(error, msg, code)
    return error


class Error(Exception):
    """A failure reported by wicket: a message and an integer code."""

    __module__ = "wicket"

    def __init__(self, msg="no error", code=0):
        self._msg = msg
        self._code = code

    def __str__(self):
        return "%s (code %d)" % (self._msg, self._code)

    def __reduce__(self):
        # Unpickling must not read whatever error is current at that time.
        return (_rebuild, (type(self), self._msg, self._code))

    @property
    def message(self):
        """The message."""
        return self._msg

    @property
    def code(self):
        """The code: -1 for failures of the client library, else the device's."""
        return self._code


class StyxError(Error):
    """A failed operation on a device. Made without arguments, it describes the
    last failure of the calling thread."""

    __module__ = "wicket"

    def __init__(self):
        from wicket import _wicket

        msg, code = _wicket._last_error()
        Error.__init__(self, msg, code)
