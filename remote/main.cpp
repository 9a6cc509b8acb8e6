// Remote: the station's remote communications program.
#include "remote/sessions/sessiontable.h"
#include "remote/startup/remoteapp.h"

int main(int argc, char** argv) {
    InstallSessionSteps(theRemoteApp);
    return theRemoteApp.Run(RemoteCommandLine(argc, argv));
}
