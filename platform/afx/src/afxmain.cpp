// The program entry of a framework program on the headless backend.
#include "afx/afxtest.h"
#include "afx/afxwin.h"

int main() {
    afxtest::StartStdinDriver();
    int status = AfxWinMain();
    afxtest::StopStdinDriver();
    return status;
}
