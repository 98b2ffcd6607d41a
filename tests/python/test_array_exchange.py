"""Arrays in and out: the checks of array arguments, reading inputs of any
layout in place, and the result array that adopts the solver's buffer."""

import sys
import warnings

import numpy as np
import pytest

import velmora
from boundary_support import overcommit_always, small_inputs

EXPECTED = "numpy.ndarray[float64, 2d]"


class _MetaWithoutName(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name today")
        return super().__getattribute__(name)


class _MetaWithIntName(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return super().__getattribute__(name)


class _Nameless(metaclass=_MetaWithoutName):
    pass


class _IntNamed(metaclass=_MetaWithIntName):
    pass


class _Outer:
    class Inner:
        pass


LITTLE_ENDIAN = sys.byteorder == "little"

# (argument, message of the array check without the parameter label)
ARRAY_CHECK_ERRORS = [
    pytest.param([[1.0, 0.0], [0.0, 1.0]],
                 f"'list' object cannot be converted to '{EXPECTED}'", id="list-of-lists"),
    pytest.param(((1.0,),), f"'tuple' object cannot be converted to '{EXPECTED}'", id="tuple"),
    pytest.param(None, f"'NoneType' object cannot be converted to '{EXPECTED}'", id="None"),
    pytest.param(np.float64(1.0), f"'float64' object cannot be converted to '{EXPECTED}'",
                 id="numpy-scalar"),
    pytest.param(memoryview(np.eye(2)),
                 f"'memoryview' object cannot be converted to '{EXPECTED}'",
                 id="buffer-that-is-no-array"),
    pytest.param(_Outer.Inner(),
                 f"'_Outer.Inner' object cannot be converted to '{EXPECTED}'",
                 id="qualified-name"),
    pytest.param(_Nameless(),
                 f"'<failed to extract type name>' object cannot be converted to '{EXPECTED}'",
                 id="type-name-raises"),
    pytest.param(_IntNamed(),
                 f"'<failed to extract type name>' object cannot be converted to '{EXPECTED}'",
                 id="type-name-not-str"),
    pytest.param(np.zeros(()), "dimensionality mismatch:\n from=0, to=2", id="0d"),
    pytest.param(np.zeros(2), "dimensionality mismatch:\n from=1, to=2", id="1d"),
    pytest.param(np.zeros((2, 2, 2)), "dimensionality mismatch:\n from=3, to=2", id="3d"),
    pytest.param(np.zeros(2, dtype=np.int64), "dimensionality mismatch:\n from=1, to=2",
                 id="1d-int64-dimensions-checked-first"),
    pytest.param(np.zeros((2, 2), dtype=np.int64), "type mismatch:\n from=int64, to=float64",
                 id="int64"),
    pytest.param(np.zeros((2, 2), dtype=np.float32),
                 "type mismatch:\n from=float32, to=float64", id="float32"),
    pytest.param(np.zeros((2, 2), dtype=np.complex128),
                 "type mismatch:\n from=complex128, to=float64", id="complex128"),
    pytest.param(np.zeros((2, 2), dtype=bool), "type mismatch:\n from=bool, to=float64",
                 id="bool"),
    pytest.param(np.zeros((2, 2), dtype=object), "type mismatch:\n from=object, to=float64",
                 id="object"),
    pytest.param(
        np.zeros((2, 2), dtype=">f8"), "type mismatch:\n from=>f8, to=float64",
        id="byte-swapped-float64",
        marks=pytest.mark.skipif(not LITTLE_ENDIAN, reason=">f8 is native here"),
    ),
]


def _isolated_arguments():
    v_g, c_gd, c_dd_inv = small_inputs()
    return {"v_g": v_g, "n_charge": 1.0, "c_gd": c_gd, "cdd": np.eye(2),
            "c_dd_inv": c_dd_inv, "tolerance": 0.1}


ARRAY_PARAMETERS = [
    pytest.param(velmora.ground_state, name, id=f"ground_state-{name}")
    for name in ("v_g", "c_gd", "c_dd_inv")
] + [
    pytest.param(velmora.ground_state_isolated, name, id=f"ground_state_isolated-{name}")
    for name in ("v_g", "c_gd", "cdd", "c_dd_inv")
]


def _call_with(function, parameter, value):
    arguments = _isolated_arguments()
    if function is velmora.ground_state:
        del arguments["n_charge"], arguments["cdd"]
    arguments[parameter] = value
    return function(**arguments)


@pytest.mark.parametrize("value, message", ARRAY_CHECK_ERRORS)
@pytest.mark.parametrize("function, parameter", ARRAY_PARAMETERS)
def test_array_check_messages(function, parameter, value, message):
    with pytest.raises(TypeError) as excinfo:
        _call_with(function, parameter, value)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == f"argument '{parameter}': {message}"
    assert excinfo.value.__cause__ is None


def test_list_message_literally():
    v_g, c_gd, c_dd_inv = small_inputs()
    with pytest.raises(TypeError) as excinfo:
        velmora.ground_state(v_g.tolist(), c_gd, c_dd_inv, 0.1)
    assert str(excinfo.value) == (
        "argument 'v_g': 'list' object cannot be converted to 'numpy.ndarray[float64, 2d]'"
    )


def test_native_little_endian_spelling_is_float64():
    v_g, c_gd, c_dd_inv = small_inputs()
    expected = velmora.ground_state(v_g, c_gd, c_dd_inv, 0.2)
    native = "<f8" if LITTLE_ENDIAN else ">f8"
    got = velmora.ground_state(v_g.astype(native), c_gd.astype(native), c_dd_inv, 0.2)
    np.testing.assert_array_equal(got, expected)


def _packed_field(shape, x_first=False):
    fields = [("pad", "u1"), ("x", "<f8")]
    if x_first:
        fields.reverse()
    records = np.zeros(shape, dtype=np.dtype(fields, align=False))
    records["x"] = np.arange(records.size, dtype=float).reshape(shape) / 3.0
    return records["x"]


def _raw_view(shape, offset, strides):
    """A float64 view into a byte buffer with arbitrary offset and strides."""
    storage = np.zeros(256, dtype=np.uint8)
    return np.ndarray(shape, dtype="<f8", buffer=storage, offset=offset, strides=strides)


@pytest.mark.parametrize(
    "array",
    [
        pytest.param(_packed_field((2, 2)), id="packed-record-field"),
        pytest.param(_packed_field((2, 2), x_first=True), id="odd-strides-only"),
        pytest.param(_raw_view((2, 2), 1, (16, 8)), id="odd-data-pointer-only"),
        pytest.param(_raw_view((2, 2), 0, (12, 4)), id="strides-of-4"),
        pytest.param(_raw_view((2, 2), 0, (24, 12)), id="column-stride-of-12"),
        pytest.param(_raw_view((2, 2), 3, (16, 8))[::-1, ::-1], id="reversed-odd-pointer"),
    ],
)
@pytest.mark.parametrize("function, parameter", ARRAY_PARAMETERS)
def test_unaligned_arrays_are_read_through_their_byte_strides(function, parameter, array):
    # Packed record fields and data at odd offsets (arrays unpickled from a
    # message buffer) cannot be read as whole aligned elements in place; they
    # must give exactly what an aligned copy gives.
    if array.strides[0] % 8 == 0 and array.strides[1] % 8 == 0 and array.ctypes.data % 8 == 0:
        pytest.fail("case is aligned after all")
    array[...] = np.arange(array.size, dtype=float).reshape(array.shape) / 3.0 + 0.25
    expected = _call_with(function, parameter, np.array(array, order="C"))
    np.testing.assert_array_equal(_call_with(function, parameter, array), expected)


def test_packed_field_of_another_dtype_is_a_type_mismatch():
    records = np.zeros((3, 2), dtype=np.dtype([("pad", "u1"), ("x", "<f4")], align=False))
    v_g, c_gd, c_dd_inv = small_inputs()
    with pytest.raises(TypeError) as excinfo:
        velmora.ground_state(records["x"], c_gd, c_dd_inv, 0.1)
    assert str(excinfo.value) == "argument 'v_g': type mismatch:\n from=float32, to=float64"


@pytest.mark.parametrize(
    "shape, strides",
    [
        pytest.param((1, 1), (9, 9), id="single-element"),
        pytest.param((1, 2), (9, 8), id="single-row"),
        pytest.param((2, 1), (8, 9), id="single-column"),
        pytest.param((0, 2), (9, 9), id="no-rows"),
        pytest.param((3, 0), (9, 9), id="no-columns"),
    ],
)
def test_odd_strides_that_are_never_stepped_are_accepted(shape, strides):
    odd = _raw_view(shape, 0, strides)
    odd[...] = np.arange(odd.size, dtype=float).reshape(shape) + 0.4
    c_gd = np.eye(shape[1]) * 1.5
    expected = velmora.ground_state(odd.copy(), c_gd, np.eye(shape[1]), 0.0)
    np.testing.assert_array_equal(velmora.ground_state(odd, c_gd, np.eye(shape[1]), 0.0),
                                  expected)


class _Subclass(np.ndarray):
    pass


def _fortran(x):
    return np.asfortranarray(x)


def _transposed(x):
    return np.ascontiguousarray(x.T).T


def _sliced(x):
    big = np.full((2 * x.shape[0], 3 * x.shape[1] + 1), np.nan)
    big[::2, 1::3] = x
    return big[::2, 1::3]


def _reversed(x):
    return np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]


def _rows_reversed(x):
    return np.ascontiguousarray(x[::-1])[::-1]


def _read_only(x):
    y = x.copy()
    y.flags.writeable = False
    return y


def _subclass(x):
    return x.copy().view(_Subclass)


def _masked(x):
    # The mask is not consulted: the data are read as they are.
    rng = np.random.default_rng(1)
    return np.ma.masked_array(x.copy(), mask=rng.random(x.shape) < 0.5)


def _matrix_type(x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.asmatrix(x.copy())


LAYOUTS = [
    pytest.param(_fortran, id="fortran-order"),
    pytest.param(_transposed, id="transposed"),
    pytest.param(_sliced, id="sliced-with-steps"),
    pytest.param(_reversed, id="reversed"),
    pytest.param(_rows_reversed, id="rows-reversed"),
    pytest.param(_read_only, id="read-only"),
    pytest.param(_subclass, id="ndarray-subclass"),
    pytest.param(_masked, id="masked-array"),
    pytest.param(_matrix_type, id="numpy-matrix"),
]


def _layout_inputs():
    rng = np.random.default_rng(7)
    n_points, n_dots, n_gates = 9, 3, 4
    v_g = rng.uniform(-0.5, 3.0, size=(n_points, n_gates))
    c_gd = rng.uniform(0.0, 0.8, size=(n_dots, n_gates))
    cdd = np.eye(n_dots) * 2.0 + rng.uniform(-0.3, 0.0, size=(n_dots, n_dots))
    c_dd_inv = np.linalg.inv(cdd)
    return {"v_g": v_g, "c_gd": c_gd, "cdd": cdd, "c_dd_inv": c_dd_inv}


def _run(function, arrays, tolerance=0.35):
    if function is velmora.ground_state:
        return function(arrays["v_g"], arrays["c_gd"], arrays["c_dd_inv"], tolerance)
    return function(arrays["v_g"], 2.0, arrays["c_gd"], arrays["cdd"], arrays["c_dd_inv"],
                    tolerance)


LAYOUT_TARGETS = [
    pytest.param(velmora.ground_state, target, id=f"ground_state-{target}")
    for target in ("v_g", "c_gd", "c_dd_inv", "all")
] + [
    pytest.param(velmora.ground_state_isolated, target, id=f"ground_state_isolated-{target}")
    for target in ("v_g", "c_gd", "cdd", "c_dd_inv", "all")
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("function, target", LAYOUT_TARGETS)
def test_input_layouts_give_the_result_of_contiguous_copies(function, target, layout):
    arrays = _layout_inputs()
    expected = _run(function, arrays)
    changed = {
        name: (layout(array) if target in (name, "all") else array)
        for name, array in arrays.items()
    }
    for name, array in changed.items():
        np.testing.assert_array_equal(np.asarray(array), arrays[name])
    got = _run(function, changed)
    assert type(got) is np.ndarray
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("function", [velmora.ground_state, velmora.ground_state_isolated])
def test_broadcast_inputs_give_the_result_of_contiguous_copies(function):
    arrays = _layout_inputs()
    broadcast = dict(arrays)
    broadcast["v_g"] = np.broadcast_to(arrays["v_g"][2], (50, arrays["v_g"].shape[1]))
    broadcast["c_gd"] = np.broadcast_to(arrays["c_gd"][:, :1], arrays["c_gd"].shape)
    copies = {name: np.array(array) for name, array in broadcast.items()}
    assert broadcast["v_g"].strides[0] == 0 and not broadcast["v_g"].flags.writeable
    np.testing.assert_array_equal(_run(function, broadcast), _run(function, copies))


def test_input_arrays_are_left_untouched():
    arrays = _layout_inputs()
    before = {name: array.copy() for name, array in arrays.items()}
    _run(velmora.ground_state_isolated, arrays)
    for name, array in arrays.items():
        np.testing.assert_array_equal(array, before[name])


@pytest.mark.parametrize("function", [velmora.ground_state, velmora.ground_state_isolated])
def test_result_array_properties(function):
    arrays = _layout_inputs()
    result = _run(function, arrays)
    assert type(result) is np.ndarray
    assert result.dtype == np.float64
    assert result.dtype.isnative
    assert result.shape == (arrays["v_g"].shape[0], arrays["c_gd"].shape[0])
    assert result.strides == (8 * result.shape[1], 8)
    assert result.flags.c_contiguous
    assert result.flags.writeable
    assert result.flags.aligned
    assert not result.flags.owndata
    owner = result.base
    assert owner is not None and not isinstance(owner, np.ndarray)
    assert type(owner).__name__ == "_ResultBuffer"
    # The caller may change the result in place.
    result[0, 0] = 42.0
    result *= 2
    assert result[0, 0] == 84.0


def test_each_result_has_its_own_owner_of_one_private_type():
    arrays = _layout_inputs()
    first = _run(velmora.ground_state, arrays)
    second = _run(velmora.ground_state, arrays)
    assert first.base is not second.base
    assert type(first.base) is type(second.base)
    assert not np.shares_memory(first, second)
    with pytest.raises(TypeError):
        type(first.base)()


@pytest.mark.parametrize(
    "v_g_rows, c_gd_rows",
    [pytest.param(0, 3, id="no-points"), pytest.param(4, 0, id="no-dots"),
     pytest.param(0, 0, id="neither")],
)
@pytest.mark.parametrize("function", [velmora.ground_state, velmora.ground_state_isolated])
def test_empty_results(function, v_g_rows, c_gd_rows):
    n_gates = 2
    arrays = {
        "v_g": np.zeros((v_g_rows, n_gates)),
        "c_gd": np.ones((c_gd_rows, n_gates)),
        "cdd": np.eye(c_gd_rows),
        "c_dd_inv": np.eye(c_gd_rows),
    }
    result = _run(function, arrays)
    assert result.shape == (v_g_rows, c_gd_rows)
    assert result.dtype == np.float64
    assert result.strides == (0, 0)
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata
    assert type(result.base).__name__ == "_ResultBuffer"
    assert result.sum() == 0.0


def test_views_of_a_result_keep_its_buffer_alive():
    arrays = _layout_inputs()
    result = _run(velmora.ground_state, arrays)
    expected = result.copy()
    view = result[1:, ::-1]
    del result
    # Churn the allocator so that freed memory would be reused.
    scratch = [_run(velmora.ground_state, arrays) * 0 + 7 for _ in range(20)]
    np.testing.assert_array_equal(view, expected[1:, ::-1])
    del scratch


def test_result_buffers_are_freed_exactly_once(python_runner):
    # Runs on its own: a double free aborts the interpreter, and the resident
    # size must not be disturbed by the rest of the suite.
    python_runner(
        """
        import gc
        import numpy as np
        import velmora

        def resident_bytes():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096

        # 2**19 points x 16 dots = 64 MiB per result.
        v_g = np.broadcast_to(np.array([[0.6]]), (2**19, 1))
        c_gd = np.ones((16, 1))
        c_dd_inv = np.eye(16)
        for _ in range(2):
            velmora.ground_state(v_g, c_gd, c_dd_inv, 0.0)
        gc.collect()
        start = resident_bytes()
        for _ in range(20):
            result = velmora.ground_state(v_g, c_gd, c_dd_inv, 0.0)
            view = result[::2]
            assert result[-1, -1] == 1.0
            del result
            assert view[-1, -1] == 1.0
            del view
        gc.collect()
        grown = resident_bytes() - start
        # 20 leaked buffers would be 1.25 GiB.
        assert grown < 256 * 2**20, f"resident size grew by {grown} bytes"
        """
    )


@pytest.mark.skipif(overcommit_always(),
                    reason="with vm.overcommit_memory=1 the allocation may succeed")
def test_result_too_large_for_memory_raises_memory_error_naming_its_size():
    # A broadcast input of 2**40 rows costs nothing; its result cannot be had.
    v_g = np.broadcast_to(np.zeros((1, 2)), (2**40, 2))
    c_gd = np.ones((3, 2))
    with pytest.raises(MemoryError) as excinfo:
        velmora.ground_state(v_g, c_gd, np.eye(3), 0.0)
    assert str(excinfo.value) == f"memory allocation of {2**40 * 3 * 8} bytes failed"
    # The interpreter and the module stay usable.
    result = velmora.ground_state(v_g[:2], c_gd, np.eye(3), 0.0)
    assert result.shape == (2, 3)


def test_result_size_beyond_the_address_space_is_a_memory_error(capfd):
    # 2**59 points x 4 dots x 8 bytes: more bytes than a signed machine word
    # can count.
    v_g = np.broadcast_to(np.zeros((1, 1)), (2**59, 1))
    with pytest.raises(MemoryError) as excinfo:
        velmora.ground_state(v_g, np.ones((4, 1)), np.eye(4), 0.0)
    assert excinfo.value.args == ("capacity overflow",)
    assert capfd.readouterr().err == ""


def _unaligned_broadcast(shape):
    """A float64 array at an odd address, every element the same one: it is
    read through an aligned copy of its full size."""
    record = np.zeros(1, dtype=[("pad", "u1"), ("x", "<f8")])  # packed: x at offset 1
    field = record["x"]
    return np.lib.stride_tricks.as_strided(field, shape=shape, strides=(0, 0))


@pytest.mark.skipif(overcommit_always(),
                    reason="with vm.overcommit_memory=1 the allocation may succeed")
def test_aligned_copy_too_large_for_memory_is_a_memory_error_naming_its_size():
    v_g = _unaligned_broadcast((2**40, 2))
    with pytest.raises(MemoryError) as excinfo:
        velmora.ground_state(v_g, np.eye(2), np.eye(2), 0.0)
    assert str(excinfo.value) == f"memory allocation of {2**40 * 2 * 8} bytes failed"

