"""inspect.signature for the compiled classes.

nanobind's functions carry their signatures as text (__nb_signature__),
which inspect cannot read, so IDEs and help() showed no call tips. Each
public method of a compiled class is held by a compiled SignedMethod, which
calls it at no cost a Python function would add and answers __signature__;
each class gets the signature of its __init__. The texts are parsed when
inspect first asks, so that importing the package pays for neither ast nor
inspect.
"""

from typing import TYPE_CHECKING, Any, List, Optional

if TYPE_CHECKING:
    import ast
    import inspect

__all__ = ["attach"]


class _Shown:
    """A default value that only has a source text (an expression that
    literal_eval does not take), shown as that text."""

    def __init__(self, text: str) -> None:
        self._text = text

    def __repr__(self) -> str:
        return self._text


def annotation(node: "Optional[ast.expr]") -> Any:
    """An annotation as the text it was written with (as string annotations
    are), or none."""
    import ast
    import inspect

    return inspect.Parameter.empty if node is None else ast.unparse(node)


def _default(node: "ast.expr") -> Any:
    import ast

    try:
        return ast.literal_eval(node)
    except ValueError:
        return _Shown(ast.unparse(node))


def parse(text: str) -> "Optional[inspect.Signature]":
    """The Signature of one "def name(...) -> result" text; None if it
    does not parse."""
    import ast
    import inspect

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


def _signature_of(function: Any) -> "Optional[inspect.Signature]":
    overloads = getattr(function, "__nb_signature__", None)
    if not overloads or len(overloads) != 1:
        return None
    return parse(overloads[0][0])


class _ClassSignature:
    """A class's signature: its compiled __init__'s, without self."""

    def __init__(self, init: Any) -> None:
        self._init = init
        self._signature: "Optional[inspect.Signature]" = None

    def __get__(self, instance: object, owner: Optional[type] = None) -> Any:
        if self._signature is None:
            import inspect

            parsed = _signature_of(self._init)
            if parsed is None:
                return None
            self._signature = parsed.replace(parameters=list(parsed.parameters.values())[1:],
                                             return_annotation=inspect.Signature.empty)
        return self._signature


def attach(cls: type) -> None:
    """Gives the compiled class cls, its __init__ and its public methods
    signatures that inspect reads."""
    from wicket import _wicket

    for name, member in list(vars(cls).items()):
        overloads = getattr(member, "__nb_signature__", None)
        if not overloads or len(overloads) != 1:
            continue
        if name == "__init__":
            cls.__signature__ = _ClassSignature(member)  # type: ignore[attr-defined]
        elif not name.startswith("_") and hasattr(type(member), "__get__"):
            setattr(cls, name,
                    _wicket._signed_method(member, overloads[0][1] or None))
