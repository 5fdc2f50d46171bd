// The program's entry: the command line goes to the viewer (app/viewer.h),
// whose exit status ends the process at once.
#include "app/viewer.h"

int main(int argc, char **argv) {
    remember_program_arguments(argc, argv);
    end_viewer(run_viewer());
}
