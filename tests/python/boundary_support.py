"""Helpers shared by the Python tests of the velmora module."""

import ctypes
import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np

REGISTRY_NAME = "_VELMORA_SHARED_BORROW_REGISTRY"
# The module that carries the registry: where NumPy keeps its core module
# (NumPy 2 left a shim under the old name that warns on every attribute read).
CORE_MODULE = ("numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2
               else "numpy.core.multiarray")


def run_python(code, *, env=None):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=300,
        env=full_env,
    )


def assert_ran(process):
    assert process.returncode == 0, (
        f"exit code {process.returncode}\nstdout:\n{process.stdout}\nstderr:\n{process.stderr}"
    )


def small_inputs(n_points=3, n_dots=2, n_gates=2, seed=0):
    rng = np.random.default_rng(seed)
    v_g = rng.uniform(-1.0, 4.0, size=(n_points, n_gates))
    c_gd = rng.uniform(0.0, 1.0, size=(n_dots, n_gates))
    c_dd_inv = np.eye(n_dots) + 0.25
    return v_g, c_gd, c_dd_inv


class _ProtocolRecord(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire", ctypes.c_void_p),
        ("acquire_mut", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("release_mut", ctypes.c_void_p),
    ]


# The registry's functions need the GIL, which PYFUNCTYPE keeps held.
_ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
_RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)


class OtherModule:
    """Plays another extension module that uses the shared borrow registry
    through its capsule on NumPy's core module, as a C module would."""

    def __init__(self):
        core = importlib.import_module(CORE_MODULE)
        capsule = getattr(core, REGISTRY_NAME)
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        address = get_pointer(capsule, REGISTRY_NAME.encode())
        self.capsule = capsule
        self.record = _ProtocolRecord.from_address(address)
        self._state = self.record.state
        self._acquire = _ACQUIRE(self.record.acquire)
        self._acquire_mut = _ACQUIRE(self.record.acquire_mut)
        self._release = _RELEASE(self.record.release)
        self._release_mut = _RELEASE(self.record.release_mut)

    def acquire(self, array):
        return self._acquire(self._state, array)

    def acquire_mut(self, array):
        return self._acquire_mut(self._state, array)

    def release(self, array):
        self._release(self._state, array)

    def release_mut(self, array):
        self._release_mut(self._state, array)

    def assert_not_borrowed(self, *arrays):
        """Every array can be borrowed exclusively: nothing holds a borrow."""
        for array in arrays:
            assert self.acquire_mut(array) == 0, "array is still borrowed"
            self.release_mut(array)


def caught_internal_failure_type(other_module):
    """The module's internal-failure exception class, obtained the only way a
    caller can: by catching it, here from a borrow that is refused because
    `other_module` holds the array for writing."""
    import velmora

    v_g = np.zeros((1, 1))
    assert other_module.acquire_mut(v_g) == 0
    try:
        velmora.ground_state(v_g, np.eye(1), np.eye(1), 0.0)
    except Exception as error:  # noqa: BLE001
        raise AssertionError(f"refused borrow raised an ordinary exception: {error!r}")
    except BaseException as error:  # noqa: BLE001 - that is what is fetched
        return type(error)
    finally:
        other_module.release_mut(v_g)
    raise AssertionError("a borrow held for writing elsewhere did not refuse the call")


def overcommit_always():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "1"
    except OSError:
        return False
