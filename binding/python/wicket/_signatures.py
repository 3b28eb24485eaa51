"""inspect.signature for the compiled classes.

nanobind's functions carry their signatures as text (__nb_signature__),
which inspect cannot read, so IDEs and help() showed no call tips. Each
public method of a compiled class is replaced by a thin Python function with
the parsed signature, and each class gets the signature of its __init__.
"""

import ast
import functools
import inspect
from typing import Any, Callable, List, Optional

__all__ = ["attach"]


class _Shown:
    """A default value that only has a source text (an expression that
    literal_eval does not take), shown as that text."""

    def __init__(self, text: str) -> None:
        self._text = text

    def __repr__(self) -> str:
        return self._text


def annotation(node: Optional[ast.expr]) -> Any:
    """An annotation as the text it was written with (as string annotations
    are), or none."""
    return inspect.Parameter.empty if node is None else ast.unparse(node)


def _default(node: ast.expr) -> Any:
    try:
        return ast.literal_eval(node)
    except ValueError:
        return _Shown(ast.unparse(node))


def parse(text: str) -> Optional[inspect.Signature]:
    """The Signature of one "def name(...) -> result" text; None if it
    does not parse."""
    try:
        tree = ast.parse(text.strip() + ": ...")
    except SyntaxError:
        return None
    function = tree.body[0]
    if not isinstance(function, ast.FunctionDef):
        return None
    arguments = function.args
    parameters = []
    positional = arguments.posonlyargs + arguments.args
    defaults: List[Any] = [inspect.Parameter.empty] * (len(positional) - len(arguments.defaults))
    defaults += [_default(d) for d in arguments.defaults]
    for i, (argument, default) in enumerate(zip(positional, defaults)):
        kind = (inspect.Parameter.POSITIONAL_ONLY if i < len(arguments.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        parameters.append(inspect.Parameter(argument.arg, kind, default=default,
                                            annotation=annotation(argument.annotation)))
    if arguments.vararg is not None:
        parameters.append(inspect.Parameter(arguments.vararg.arg, inspect.Parameter.VAR_POSITIONAL,
                                            annotation=annotation(arguments.vararg.annotation)))
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        parameters.append(inspect.Parameter(
            argument.arg, inspect.Parameter.KEYWORD_ONLY,
            default=inspect.Parameter.empty if default is None else _default(default),
            annotation=annotation(argument.annotation)))
    if arguments.kwarg is not None:
        parameters.append(inspect.Parameter(arguments.kwarg.arg, inspect.Parameter.VAR_KEYWORD,
                                            annotation=annotation(arguments.kwarg.annotation)))
    try:
        return inspect.Signature(parameters, return_annotation=annotation(function.returns))
    except ValueError:
        return None


def _signature_of(function: Any) -> Optional[inspect.Signature]:
    overloads = getattr(function, "__nb_signature__", None)
    if not overloads or len(overloads) != 1:
        return None
    return parse(overloads[0][0])


def _wrapped(compiled: Callable[..., Any], signature: inspect.Signature) -> Callable[..., Any]:
    @functools.wraps(compiled, assigned=("__module__", "__name__", "__qualname__", "__doc__"),
                     updated=())
    def method(*args: Any, **kwargs: Any) -> Any:
        return compiled(*args, **kwargs)

    method.__signature__ = signature  # type: ignore[attr-defined]
    method.__doc__ = compiled.__nb_signature__[0][1] or None  # type: ignore[attr-defined]
    return method


def attach(cls: type) -> None:
    """Gives the compiled class cls, its __init__ and its public methods
    signatures that inspect reads."""
    for name, member in list(vars(cls).items()):
        if not hasattr(member, "__nb_signature__"):
            continue
        signature = _signature_of(member)
        if signature is None:
            continue
        if name == "__init__":
            parameters = list(signature.parameters.values())[1:]  # without self
            cls.__signature__ = signature.replace(  # type: ignore[attr-defined]
                parameters=parameters, return_annotation=inspect.Signature.empty)
        elif not name.startswith("_"):
            setattr(cls, name, _wrapped(member, signature))
