"""The shared borrow table as another extension module sees it, through ctypes.

Objects reach C as addresses: PyPy's ctypes has no ``pythonapi`` and cannot
pass objects to C, so the few C-API calls used here take and give addresses
only (modules are found by name, other objects through a dictionary slot).
On CPython the calls keep the interpreter lock (PYFUNCTYPE); PyPy's ctypes
lets go of it around every call, which is harmless while one thread at a
time uses the helper.
"""

import contextlib
import ctypes
import sys
import types

import numpy as np

from support import EDGE, MULTIARRAY, NODE, POINT, PYPY, run_fresh  # noqa: F401 (re-exported)

CAPSULE_NAME = "_MESHWAY_SHARED_ARRAY_BORROWING"

ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
COUNT = ctypes.PYFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p)
# Callbacks take the interpreter lock themselves.
ACQUIRE_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
RELEASE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)


class Record(ctypes.Structure):
    """The six fields that every module of the protocol shares."""

    _fields_ = [
        ("version", ctypes.c_uint64),
        ("table", ctypes.c_void_p),
        ("acquire_shared", ctypes.c_void_p),
        ("acquire_exclusive", ctypes.c_void_p),
        ("release_shared", ctypes.c_void_p),
        ("release_exclusive", ctypes.c_void_p),
    ]


class MeshwayRecord(ctypes.Structure):
    """A record made by meshway: the name and a key count follow the six fields."""

    _fields_ = [("shared", Record), ("name", ctypes.c_char * 32), ("borrowed_keys", ctypes.c_void_p)]


def _c_api():
    lib = ctypes.CDLL(None)
    prefix = "PyPy" if PYPY else "Py"

    def function(name, restype, *argtypes):
        address = ctypes.cast(getattr(lib, prefix + name), ctypes.c_void_p).value
        return ctypes.PYFUNCTYPE(restype, *argtypes)(address)

    p, s = ctypes.c_void_p, ctypes.c_char_p
    return types.SimpleNamespace(
        add_module=function("Import_AddModule", p, s),
        module_dict=function("Module_GetDict", p, p),
        dict_item=function("Dict_GetItemString", p, p, s),
        capsule_new=function("Capsule_New", p, p, s, p),
        capsule_pointer=function("Capsule_GetPointer", p, p, s),
        set_attribute=function("Object_SetAttrString", ctypes.c_int, p, s, p),
        dec_ref=function("_DecRef", None, p),
    )


C = _c_api()
_SLOT = "_borrow_helper_slot"
sys.modules[_SLOT] = types.ModuleType(_SLOT)


def address(obj):
    """The object's address as C code sees it; valid while the object lives."""
    if not PYPY:
        return id(obj)
    slot = sys.modules[_SLOT]
    slot.value = obj
    try:
        return C.dict_item(C.module_dict(C.add_module(_SLOT.encode())), b"value")
    finally:
        del slot.value


def _multiarray_address():
    __import__(MULTIARRAY)
    return C.add_module(MULTIARRAY.encode())


def _ensure_published():
    # meshway publishes the table on its first borrow.
    if not hasattr(sys.modules[MULTIARRAY], CAPSULE_NAME):
        import meshway

        meshway.find_path(np.zeros(1, NODE), np.zeros(0, EDGE), 0, 0, meshway.Point(0, 0))


class BorrowTable:
    """The table published on NumPy's multiarray module."""

    def __init__(self):
        capsule = C.dict_item(C.module_dict(_multiarray_address()), CAPSULE_NAME.encode())
        assert capsule, "no borrow table is published"
        pointer = C.capsule_pointer(capsule, CAPSULE_NAME.encode())
        self.record = MeshwayRecord.from_address(pointer)
        shared = self.record.shared
        self.version = shared.version
        self._table = shared.table
        self._acquire_shared = ACQUIRE(shared.acquire_shared)
        self._acquire_exclusive = ACQUIRE(shared.acquire_exclusive)
        self._release_shared = RELEASE(shared.release_shared)
        self._release_exclusive = RELEASE(shared.release_exclusive)

    def acquire_shared(self, array):
        return self._acquire_shared(self._table, address(array))

    def acquire_exclusive(self, array):
        return self._acquire_exclusive(self._table, address(array))

    def release_shared(self, array):
        self._release_shared(self._table, address(array))

    def release_exclusive(self, array):
        self._release_exclusive(self._table, address(array))

    def borrowed_keys(self):
        """How many borrow keys the table holds (tables made by meshway only)."""
        assert self.record.name == CAPSULE_NAME.encode()
        return COUNT(self.record.borrowed_keys)(self._table)

    def is_empty(self):
        return self.borrowed_keys() == 0

    @contextlib.contextmanager
    def exclusive(self, array):
        """Holds an exclusive borrow of `array` for the block."""
        code = self.acquire_exclusive(array)
        assert code == 0, f"exclusive borrow refused with {code}"
        try:
            yield
        finally:
            self.release_exclusive(array)


_table = None


def table():
    """The shared table, published by meshway if nobody has done so yet."""
    global _table
    if _table is None:
        _ensure_published()
        _table = BorrowTable()
    return _table


class ForeignRecord:
    """A record of another module's making, published before meshway looks.

    Its operations log ``(operation, array address)`` and return the codes
    given; it keeps no table. They are Python callbacks, which PyPy cannot
    run while the calling C code holds the interpreter lock: on PyPy, only
    records that are refused before use can be published.
    """

    def __init__(self, version=1, shared_code=0, exclusive_code=0):
        self.log = []
        self.shared_code = shared_code

        def acquire_shared(table, array):
            self.log.append(("acquire_shared", array))
            code = self.shared_code
            return code(array) if callable(code) else code

        def acquire_exclusive(table, array):
            self.log.append(("acquire_exclusive", array))
            return exclusive_code

        def release_shared(table, array):
            self.log.append(("release_shared", array))

        def release_exclusive(table, array):
            self.log.append(("release_exclusive", array))

        self._callbacks = [
            ACQUIRE_CALLBACK(acquire_shared),
            ACQUIRE_CALLBACK(acquire_exclusive),
            RELEASE_CALLBACK(release_shared),
            RELEASE_CALLBACK(release_exclusive),
        ]
        self.record = Record(
            version, None, *(ctypes.cast(c, ctypes.c_void_p).value for c in self._callbacks)
        )

    def publish(self, capsule_name=CAPSULE_NAME):
        """Sets a capsule holding the record as the multiarray module's attribute."""
        self._name = ctypes.create_string_buffer(capsule_name.encode())
        capsule = C.capsule_new(ctypes.addressof(self.record), self._name, None)
        assert capsule
        try:
            assert C.set_attribute(_multiarray_address(), CAPSULE_NAME.encode(), capsule) == 0
        finally:
            C.dec_ref(capsule)

