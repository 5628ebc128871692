import quorvelle
from conftest import Point


def test_module_is_the_extension():
    assert quorvelle.__file__.endswith(".so")
    assert quorvelle.getDistance(Point(0, 0), Point(3, 4)) == 25.0
