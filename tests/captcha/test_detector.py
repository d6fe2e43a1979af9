"""SellerSpriteCaptchaDetector.detect against fake pages, and the module surface.

Fake pages record the selectors they are asked for; most tests step the
coroutine by hand (probes suspend through ``asyncio.sleep(0)``, which needs no
event loop) so that every suspension point is under the test's control.
"""

import asyncio
import gc
import inspect
import pathlib
import sys
import types
import warnings
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kelvra.seller_sprite.scraping import captcha

Detector = captcha.SellerSpriteCaptchaDetector
Provider = captcha.SellerSpriteCaptchaProvider

SELECTORS = ["input[name*='captcha']", "img[src*='captcha']", ".captcha", "#captcha"]
FIRST, SECOND, THIRD, LAST = SELECTORS


class FakePage:
    """query_selector(selector) suspends once, then answers from `answers`:
    the handle to return (None when absent), or an exception to raise."""

    def __init__(self, answers=()):
        self.answers = dict(answers)
        self.probes = []
        self.thrown = []  # (selector, exception type) seen by a suspended probe

    async def query_selector(self, selector):
        self.probes.append(selector)
        try:
            await asyncio.sleep(0)
        except BaseException as exc:
            self.thrown.append((selector, type(exc)))
            raise
        answer = self.answers.get(selector)
        if isinstance(answer, BaseException) or (isinstance(answer, type) and issubclass(answer, BaseException)):
            raise answer
        return answer


class NeverPage(FakePage):
    """Probes that never finish (they need a running event loop)."""

    async def query_selector(self, selector):
        self.probes.append(selector)
        try:
            await asyncio.Event().wait()
        except BaseException as exc:
            self.thrown.append((selector, type(exc)))
            raise


def finish(coro):
    """Step `coro` to its end outside any event loop and return its result."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


# ---- results ----------------------------------------------------------------


class Handle:
    pass


@pytest.mark.parametrize(
    ("answers", "expected", "probed"),
    [
        pytest.param({}, False, SELECTORS, id="nothing-matches"),
        pytest.param({FIRST: Handle()}, True, SELECTORS[:1], id="first-matches"),
        pytest.param({LAST: Handle()}, True, SELECTORS, id="only-last-matches"),
        pytest.param({FIRST: LookupError("gone"), THIRD: Handle()}, True, SELECTORS[:3], id="failing-probe-skipped"),
        pytest.param({s: ValueError for s in SELECTORS}, False, SELECTORS, id="every-probe-fails"),
        pytest.param({SECOND: []}, True, SELECTORS[:2], id="falsy-handle-is-found"),
        pytest.param({FIRST: 0, SECOND: ""}, True, SELECTORS[:1], id="zero-is-found"),
    ],
)
def test_detect_probes_in_order_until_a_handle(answers, expected, probed):
    page = FakePage(answers)
    result = asyncio.run(Detector().detect(page))
    assert result is expected
    assert page.probes == probed


class SyncPage:
    """query_selector is an ordinary method returning `make()` for every selector."""

    def __init__(self, make):
        self.make = make
        self.probes = []

    def query_selector(self, selector):
        self.probes.append(selector)
        return self.make()


def handle_after_one_yield():
    yield
    return Handle()


@types.coroutine
def iterable_coroutine():
    return (yield from handle_after_one_yield())


class AwaitReturns:
    def __init__(self, make):
        self.make = make

    def __await__(self):
        return self.make()


def raise_now():
    raise RuntimeError("call fails")


async def native_coroutine():
    await asyncio.sleep(0)
    return Handle()


# What `await` accepts, and what it refuses with TypeError (here: "not found").
# Every refused object would produce a handle if it were stepped anyway.
@pytest.mark.parametrize(
    ("make", "expected"),
    [
        pytest.param(native_coroutine, True, id="coroutine"),
        pytest.param(iterable_coroutine, True, id="iterable-coroutine"),
        pytest.param(lambda: AwaitReturns(handle_after_one_yield), True, id="__await__-iterator"),
        pytest.param(lambda: "handle", False, id="plain-value"),
        pytest.param(raise_now, False, id="call-raises"),
        pytest.param(handle_after_one_yield, False, id="plain-generator"),
        pytest.param(lambda: AwaitReturns(iterable_coroutine), False, id="__await__-returns-coroutine"),
        pytest.param(lambda: AwaitReturns(lambda: Handle()), False, id="__await__-returns-non-iterator"),
    ],
)
def test_await_follows_the_interpreter_rules(make, expected):
    page = SyncPage(make)
    assert finish(Detector().detect(page)) is expected
    assert page.probes == (SELECTORS[:1] if expected else SELECTORS)


@pytest.mark.parametrize("page", [object(), None, 42], ids=["object", "None", "int"])
def test_page_without_query_selector_is_not_a_captcha(page):
    assert asyncio.run(Detector().detect(page)) is False


# ---- which selectors ---------------------------------------------------------


def test_instance_selectors_override_the_class_list():
    detector = Detector()
    detector.DEFAULT_SELECTORS = []
    page = FakePage({s: Handle() for s in SELECTORS})
    assert finish(detector.detect(page)) is False
    assert page.probes == []


def test_subclass_selectors_may_be_a_tuple():
    class Custom(Detector):
        DEFAULT_SELECTORS = ("#a", "#b")

    page = FakePage({"#b": Handle()})
    assert finish(Custom().detect(page)) is True
    assert page.probes == ["#a", "#b"]


def test_selectors_are_read_once_and_iterated_live():
    detector = Detector()
    selectors = detector.DEFAULT_SELECTORS = ["#a"]
    page = FakePage()
    coro = detector.detect(page)
    assert page.probes == []  # nothing runs before the first step
    coro.send(None)
    detector.DEFAULT_SELECTORS = ["#rebound"]  # not read again
    selectors.append("#appended")  # the list being iterated: seen
    assert finish(coro) is False
    assert page.probes == ["#a", "#appended"]


class Failing:
    def __init__(self, exc):
        self.exc = exc

    def __get__(self, obj, owner):
        raise self.exc


def test_selector_lookup_errors_reach_the_caller():
    class NoSelectors(Detector):
        DEFAULT_SELECTORS = Failing(KeyError("lookup"))

    with pytest.raises(KeyError, match="lookup"):
        finish(NoSelectors().detect(FakePage()))

    detector = Detector()
    detector.DEFAULT_SELECTORS = 3
    with pytest.raises(TypeError, match="not iterable"):
        finish(detector.detect(FakePage()))


def test_stop_iteration_leaving_the_body_becomes_runtime_error():
    class Stopping(Detector):
        DEFAULT_SELECTORS = Failing(StopIteration("early"))

    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        Stopping().detect(FakePage()).send(None)
    assert isinstance(info.value.__cause__, StopIteration)


# ---- exceptions that end the coroutine ----------------------------------------


class Abort(BaseException):
    pass


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, Abort], ids=lambda e: e.__name__)
def test_base_exception_from_a_probe_propagates_and_stops_probing(exc):
    page = FakePage({FIRST: exc})
    coro = Detector().detect(page)
    with pytest.raises(exc):
        finish(coro)
    assert page.probes == [FIRST]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_task_cancel_reaches_the_caller_and_the_probe():
    page = NeverPage()

    async def main():
        task = asyncio.create_task(Detector().detect(page))
        while not page.probes:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert page.probes == [FIRST]
    assert page.thrown == [(FIRST, asyncio.CancelledError)]


def test_wait_for_timeout_cancels_the_pending_probe():
    page = NeverPage()

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(Detector().detect(page), 0.01)

    asyncio.run(main())
    assert page.probes == [FIRST]
    assert page.thrown == [(FIRST, asyncio.CancelledError)]


# ---- throw() and close() ----------------------------------------------------


def test_throw_of_an_exception_counts_as_not_found():
    page = FakePage({SECOND: Handle()})
    coro = Detector().detect(page)
    coro.send(None)
    assert coro.throw(ValueError("into the probe")) is None  # the next probe's suspension
    assert page.thrown == [(FIRST, ValueError)]
    assert finish(coro) is True
    assert page.probes == SELECTORS[:2]


def test_throw_absorbed_by_the_probe_gives_its_result():
    class Forgiving(FakePage):
        async def query_selector(self, selector):
            self.probes.append(selector)
            try:
                await asyncio.sleep(0)
            except ValueError:
                return Handle()

    page = Forgiving()
    coro = Detector().detect(page)
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(ValueError())
    assert stop.value.value is True
    assert page.probes == [FIRST]


@pytest.mark.parametrize("exc", [KeyboardInterrupt("ki"), asyncio.CancelledError("c"), Abort()], ids=repr)
def test_throw_of_a_base_exception_propagates_unchanged(exc):
    page = FakePage()
    coro = Detector().detect(page)
    coro.send(None)
    with pytest.raises(type(exc)) as info:
        coro.throw(exc)
    assert info.value is exc
    assert page.probes == [FIRST]
    assert (coro.cr_suspended, coro.cr_await) == (False, None)


def test_throw_three_argument_form_warns():
    coro = Detector().detect(FakePage())
    coro.send(None)
    with pytest.warns(DeprecationWarning, match=r"the \(type, exc, tb\) signature of throw\(\) is deprecated"):
        assert coro.throw(ValueError, ValueError("x"), None) is None
    coro.close()


def test_close_while_suspended_closes_the_probe():
    page = FakePage({SECOND: Handle()})
    coro = Detector().detect(page)
    coro.send(None)
    assert coro.close() is None
    assert page.thrown == [(FIRST, GeneratorExit)]
    assert page.probes == [FIRST]
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_close_before_start_runs_nothing_and_silences_the_warning():
    page = FakePage()
    coro = Detector().detect(page)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro.close()
        del coro
        gc.collect()
    assert caught == []
    assert page.probes == []


def test_dropped_while_suspended_is_closed_even_in_a_cycle():
    page = FakePage()
    thrown = page.thrown
    coro = Detector().detect(page)
    page.coro = coro  # page -> coroutine -> page
    coro.send(None)
    alive = weakref.ref(coro)
    del coro, page
    gc.collect()
    assert alive() is None
    assert thrown == [(FIRST, GeneratorExit)]


def test_never_awaited_warns_and_probes_nothing():
    page = FakePage()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = Detector().detect(page)
        del coro
        gc.collect()
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert messages == ["coroutine 'SellerSpriteCaptchaDetector.detect' was never awaited"]
    assert page.probes == []


def test_never_awaited_warning_turned_error_is_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        coro = Detector().detect(FakePage())
        del coro
        gc.collect()
    assert [type(u.exc_value) for u in seen] == [RuntimeWarning]


# ---- interpreter coroutine rules ---------------------------------------------


def test_second_await_is_refused():
    async def main():
        coro = Detector().detect(FakePage())
        assert await coro is False
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await coro

    asyncio.run(main())


def test_step_errors_match_the_interpreter():
    coro = Detector().detect(FakePage())
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coro.send(1)
    with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException"):
        coro.throw(1)
    with pytest.raises(TypeError, match="throw expected at least 1 argument, got 0"):
        coro.throw()
    coro.close()


def test_reentrant_step_is_refused():
    class Reentrant(FakePage):
        async def query_selector(self, selector):
            self.probes.append(selector)
            with pytest.raises(ValueError, match="^coroutine already executing$"):
                self.coro.send(None)
            assert self.coro.cr_running
            return Handle()

    page = Reentrant()
    page.coro = Detector().detect(page)
    assert finish(page.coro) is True
    del page.coro


def test_await_protocol_and_introspection():
    page = FakePage()
    coro = Detector().detect(page)
    assert (coro.__name__, coro.__qualname__) == ("detect", "SellerSpriteCaptchaDetector.detect")
    assert (coro.cr_running, coro.cr_suspended, coro.cr_await) == (False, False, None)
    assert coro.cr_origin is None
    assert coro.cr_frame.f_code is coro.cr_code and coro.cr_frame is coro.cr_frame
    assert coro.cr_code is Detector.detect.__code__
    assert weakref.ref(coro)() is coro
    coro.__qualname__ = "renamed"
    assert "renamed" in repr(coro)
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        coro.__qualname__ = 1

    wrapper = coro.__await__()
    assert iter(wrapper) is wrapper
    assert next(wrapper) is None
    assert coro.cr_suspended and inspect.iscoroutine(coro.cr_await)
    with pytest.raises(StopIteration) as stop:
        while True:
            wrapper.send(None)
    assert stop.value.value is False
    assert (coro.cr_suspended, coro.cr_await) == (False, None)
    wrapper.close()


def test_asyncio_accepts_the_coroutine():
    found = FakePage({THIRD: Handle()})
    empty = FakePage()

    async def main():
        coro = Detector().detect(empty)
        assert asyncio.iscoroutine(coro)
        task = asyncio.create_task(coro)
        assert await task is False
        return await asyncio.gather(Detector().detect(found), Detector().detect(FakePage()))

    assert asyncio.run(main()) == [True, False]
    assert asyncio.run(Detector().detect(found)) is True
    assert empty.probes == SELECTORS


# ---- the same behaviour as an `async def` with this body --------------------


class Reference:
    async def detect(self, page):
        for selector in self.DEFAULT_SELECTORS:
            try:
                handle = await page.query_selector(selector)
            except Exception:
                handle = None
            if handle is not None:
                return True
        return False


class Boom(Exception):
    pass


EXCEPTIONS = {
    "boom": lambda: Boom("boom"),
    "abort": lambda: Abort("abort"),
    "exit": GeneratorExit,
    "stop": lambda: StopIteration("stop-value"),
}


class Scripted:
    """An awaitable iterator that yields `yields` times, then ends as `end` says;
    throw() and close() behave as the script says."""

    def __init__(self, log, selector, script):
        self.log, self.selector, self.script = log, selector, script
        self.left = script["yields"]

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.log.append(("send", self.selector, value))
        if self.left:
            self.left -= 1
            return (self.selector, self.left)
        end = self.script["end"]
        if end in EXCEPTIONS:
            raise EXCEPTIONS[end]()
        raise StopIteration({"none": None, "found": "handle", "falsy": []}[end])


class ScriptedWithThrow(Scripted):
    def throw(self, *args):
        exc = args[0] if len(args) == 1 else args[1]
        self.log.append(("throw", self.selector, repr(exc)))
        how = self.script["on_throw"]
        if how == "reraise":
            raise exc
        if how == "yield":
            return ("absorbed", self.selector)
        if how == "return":
            raise StopIteration("from-throw")
        raise EXCEPTIONS[how]()

    def close(self):
        self.log.append(("close", self.selector))
        if self.script["on_close"] != "ok":
            raise EXCEPTIONS[self.script["on_close"]]()


class ScriptedPage:
    def __init__(self, scripts):
        self.scripts, self.log = scripts, []

    def query_selector(self, selector):
        self.log.append(("probe", selector))
        script = self.scripts[selector]
        kind = script["kind"]
        if kind == "raises":
            raise Boom("call")
        if kind == "plain":
            return "not awaitable"
        if kind == "no-throw":
            return Scripted(self.log, selector, script)
        if kind == "with-throw":
            return ScriptedWithThrow(self.log, selector, script)

        async def nested():
            return await ScriptedWithThrow(self.log, selector, script)

        return nested()


probe_scripts = st.fixed_dictionaries(
    {
        "kind": st.sampled_from(["raises", "plain", "no-throw", "with-throw", "coroutine"]),
        "yields": st.integers(0, 2),
        "end": st.sampled_from(["none", "found", "falsy", "boom", "abort", "stop"]),
        "on_throw": st.sampled_from(["reraise", "yield", "return", "boom", "abort"]),
        "on_close": st.sampled_from(["ok", "boom", "abort", "stop"]),
    }
)
operations = st.lists(
    st.one_of(
        st.tuples(st.sampled_from(["send", "next", "close"])),
        st.tuples(st.just("send-value")),
        st.tuples(st.just("throw"), st.sampled_from(sorted(EXCEPTIONS))),
        st.tuples(st.just("throw-3"), st.sampled_from(["boom", "exit"])),
    ),
    max_size=8,
)


def drive(coro, ops):
    """Apply `ops` and describe every outcome (and the visible state after it)."""
    outcomes = []
    wrapper = coro.__await__()
    for op, *arg in ops:
        try:
            if op == "send":
                r = coro.send(None)
            elif op == "send-value":
                r = coro.send("sent")
            elif op == "next":
                r = next(wrapper)
            elif op == "close":
                r = ("closed", coro.close())
            elif op == "throw":
                r = coro.throw(EXCEPTIONS[arg[0]]())
            else:
                exc = EXCEPTIONS[arg[0]]()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    r = coro.throw(type(exc), exc, None)
            outcomes.append(("yield", r))
        except StopIteration as stop:
            outcomes.append(("return", stop.value))
        except BaseException as exc:  # noqa: BLE001 - every outcome is compared
            cause = type(exc.__cause__).__name__ if exc.__cause__ else None
            outcomes.append(("raise", type(exc).__name__, str(exc), cause))
        outcomes.append((coro.cr_running, coro.cr_suspended, coro.cr_await is None, inspect.getcoroutinestate(coro)))
    return outcomes


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.tuples(probe_scripts, probe_scripts, probe_scripts), operations)
def test_protocol_matches_an_interpreter_coroutine(scripts, ops):
    selectors = ["#a", "#b", "#c"]
    by_selector = dict(zip(selectors, scripts))
    runs = []
    for detector in (Reference(), Detector()):
        detector.DEFAULT_SELECTORS = selectors
        page = ScriptedPage(by_selector)
        reported = []  # descriptions only: keeping the hook's argument would resurrect the coroutine

        def record(unraisable):
            reported.append((type(unraisable.exc_value).__name__, str(unraisable.exc_value)))

        hook, sys.unraisablehook = sys.unraisablehook, record
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                outcomes = drive(detector.detect(page), ops)  # dropped here: finalised
                # A native coroutine has no frame of its own: a probe frame that
                # outlives its run links back to drive()'s frame instead, which
                # holds the coroutine in a cycle until the collector runs.
                gc.collect()
        finally:
            sys.unraisablehook = hook
        runs.append((outcomes, list(page.log), reported))
    assert runs[1] == runs[0]


class StatePage(FakePage):
    """Records the coroutine's state as seen from inside a probe."""

    async def query_selector(self, selector):
        self.seen = inspect.getcoroutinestate(self.coro)
        return await super().query_selector(selector)


@pytest.mark.parametrize("detector", [Reference(), Detector()], ids=["async def", "native"])
def test_coroutine_state_as_for_async_def(detector):
    detector.DEFAULT_SELECTORS = SELECTORS
    page = StatePage()
    coro = page.coro = detector.detect(page)
    states = [inspect.getcoroutinestate(coro)]
    coro.send(None)
    states += [page.seen, inspect.getcoroutinestate(coro)]
    finish(coro)
    states.append(inspect.getcoroutinestate(coro))
    unstarted = detector.detect(page)
    unstarted.close()
    states.append(inspect.getcoroutinestate(unstarted))
    assert states == [inspect.CORO_CREATED, inspect.CORO_RUNNING, inspect.CORO_SUSPENDED,
                      inspect.CORO_CLOSED, inspect.CORO_CLOSED]
    del page.coro


@pytest.fixture
def origin_tracking():
    saved = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(3)
    yield
    sys.set_coroutine_origin_tracking_depth(saved)


def test_origin_tracking_is_honoured(origin_tracking):
    def make(detector):
        return detector.detect(FakePage())

    def outer(detector):
        return make(detector)

    reference, native = outer(Reference()), outer(Detector())
    try:
        assert native.cr_origin == reference.cr_origin
        assert [name for _, _, name in native.cr_origin] == ["make", "outer", "test_origin_tracking_is_honoured"]
    finally:
        reference.close()
        native.close()
    sys.set_coroutine_origin_tracking_depth(0)
    untracked = Detector().detect(FakePage())
    assert untracked.cr_origin is None
    untracked.close()


def test_never_awaited_warning_shows_the_origin(origin_tracking):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Detector().detect(FakePage())  # dropped at once, never awaited
        gc.collect()
    [warning] = [w for w in caught if w.category is RuntimeWarning]
    message = str(warning.message)
    assert message.startswith("coroutine 'SellerSpriteCaptchaDetector.detect' was never awaited\n")
    assert "Coroutine created at (most recent call last)" in message
    assert "test_never_awaited_warning_shows_the_origin" in message
    assert warning.source.__qualname__ == "SellerSpriteCaptchaDetector.detect"
    del warning, caught


def test_annotations_resolve_in_the_module_namespace():
    import typing

    assert Provider.solve_image.__globals__ is vars(captcha)
    assert Detector.detect.__globals__ is vars(captcha)
    assert typing.get_type_hints(Provider.solve_image) == {"image_path": pathlib.Path, "return": str}
    assert typing.get_type_hints(Detector.detect) == {"return": bool}


# ---- module surface ------------------------------------------------------------


def test_module_namespace():
    assert captcha.__doc__ == "卖家精灵验证码检测与 provider 预留。"
    assert [k for k in vars(captcha) if not k.startswith("__")] == [
        "Path",
        "SellerSpriteCaptchaProvider",
        "SellerSpriteCaptchaDetector",
    ]
    assert captcha.Path is pathlib.Path


@pytest.mark.parametrize(
    ("cls", "doc", "names"),
    [
        (Provider, "图形验证码识别 provider 协议预留。", ["__module__", "__doc__", "solve_image"]),
        (Detector, "检测卖家精灵页面是否出现验证码。", ["__module__", "__doc__", "DEFAULT_SELECTORS", "detect"]),
    ],
)
def test_class_namespaces(cls, doc, names):
    assert [k for k in vars(cls) if k not in ("__dict__", "__weakref__")] == names
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "kelvra.seller_sprite.scraping.captcha"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ == doc


def test_default_selectors_is_one_shared_list():
    assert type(Detector.DEFAULT_SELECTORS) is list
    assert Detector.DEFAULT_SELECTORS == SELECTORS
    assert Detector().DEFAULT_SELECTORS is Detector.DEFAULT_SELECTORS
    assert not hasattr(captcha, "DEFAULT_SELECTORS")


def test_detect_introspection():
    detect = Detector.detect
    assert detect.__qualname__ == "SellerSpriteCaptchaDetector.detect"
    assert detect.__module__ == "kelvra.seller_sprite.scraping.captcha"
    assert detect.__doc__ == "检查页面中是否存在常见验证码元素。"
    assert detect.__annotations__ == {"return": "bool"}
    assert str(inspect.signature(detect)) == "(self, page) -> 'bool'"
    assert inspect.iscoroutinefunction(detect)
    assert inspect.iscoroutinefunction(Detector().detect)


def test_detect_binding_errors_are_immediate():
    with pytest.raises(TypeError, match=r"detect\(\) takes exactly 2 positional arguments \(1 given\)"):
        Detector().detect()
    with pytest.raises(TypeError, match="unexpected keyword argument 'frame'"):
        Detector().detect(None, frame=None)
    page = FakePage()
    assert finish(Detector.detect(Detector(), page=page)) is False
    assert page.probes == SELECTORS


def test_solve_image_is_reserved():
    solve = Provider.solve_image
    assert solve.__qualname__ == "SellerSpriteCaptchaProvider.solve_image"
    assert solve.__annotations__ == {"image_path": "Path", "return": "str"}
    assert solve.__doc__ == "识别图形验证码。\n\n        当前一期不自动识别验证码，后续接入超级鹰时实现该方法。\n        "
    assert not inspect.iscoroutinefunction(solve)
    for image in (pathlib.Path("code.png"), None, object()):
        with pytest.raises(NotImplementedError) as info:
            Provider().solve_image(image)
        assert info.value.args == ("当前版本未启用自动验证码识别",)
    with pytest.raises(TypeError, match=r"^solve_image\(\) takes exactly 2 positional arguments \(1 given\)$"):
        Provider().solve_image()


def test_only_one_interpreter_may_load_the_module():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create("legacy")
    try:
        failure = interpreters.run_string(interp, "from kelvra.seller_sprite.scraping import captcha")
    finally:
        interpreters.destroy(interp)
    assert failure is not None
    assert (failure.type.__name__, failure.msg) == (
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    )
