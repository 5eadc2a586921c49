"""The extension module itself: registration, exception classes, version."""

import pytest

EXCEPTIONS = [
    "NomvikDataError",
    "NomvikDataValidationError",
    "NomvikDataContractError",
    "NomvikDataCompatibilityError",
]


def test_all_starts_with_the_exception_classes_then_version(nd):
    assert nd.__all__[:5] == EXCEPTIONS + ["version"]
    for name in nd.__all__:
        assert hasattr(nd, name)


def test_exception_hierarchy_and_names(nd):
    assert issubclass(nd.NomvikDataError, Exception)
    for name in EXCEPTIONS[1:]:
        cls = getattr(nd, name)
        assert cls.__bases__ == (nd.NomvikDataError,)
        assert cls.__module__ == "_nomvik_data"
        assert cls.__name__ == name
        assert cls.__doc__ is None
    assert nd.NomvikDataError.__bases__ == (Exception,)


def test_version(nd):
    assert nd.version() == "0.2.13"
    assert nd.version.__text_signature__ == "()"
    assert nd.version.__doc__ is None
    assert nd.version.__name__ == "version"
    assert nd.version.__module__ == "_nomvik_data"
    with pytest.raises(TypeError):
        nd.version(1)
    with pytest.raises(TypeError):
        nd.version(x=1)


def test_module_docstring_is_empty(nd):
    assert nd.__doc__ == ""


def test_package_reexports_the_module(nd):
    import nomvik_data

    assert nomvik_data.__all__ == nd.__all__
    assert nomvik_data.version is nd.version
    assert nomvik_data.__version__ == "0.2.13"
