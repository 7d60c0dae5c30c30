"""Whether a test case (or one of its subtests) has failed so far: the
end-to-end tests keep what their clients logged when it has."""


def failed(case):
    result = case._outcome.result
    return any(getattr(test, "test_case", test) is case for test, _ in result.failures + result.errors)
