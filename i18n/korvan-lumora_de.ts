<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>Closes this box</source>
        <translation>Schließt dieses Fenster</translation>
    </message>
</context>
<context>
    <name>CLumoraDlg</name>
    <message>
        <source>Serial number</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <source>The serial number of the inserted token, shown by step 1</source>
        <translation>Die Seriennummer des eingesteckten Tokens, angezeigt von Schritt 1</translation>
    </message>
    <message>
        <source>Reads the token and registers its certificate with the unlock service</source>
        <translation>Liest den Token und registriert sein Zertifikat beim Entsperrdienst</translation>
    </message>
    <message>
        <source>Service code</source>
        <translation>Servicecode</translation>
    </message>
    <message>
        <source>The six-character service code from the help desk</source>
        <translation>Der sechsstellige Servicecode vom Helpdesk</translation>
    </message>
    <message>
        <source>Sends the service code and lets you choose a new user PIN</source>
        <translation>Sendet den Servicecode und lässt Sie eine neue Benutzer-PIN wählen</translation>
    </message>
    <message>
        <source>What the unlock service answered</source>
        <translation>Die Antwort des Entsperrdienstes</translation>
    </message>
    <message>
        <source>Ends the program</source>
        <translation>Beendet das Programm</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>What the program is doing, or how the last step ended and what to do next</source>
        <translation>Was das Programm gerade tut, oder wie der letzte Schritt endete und was als Nächstes zu tun ist</translation>
    </message>
</context>
<context>
    <name>CNewUserPin</name>
    <message>
        <source>New user PIN</source>
        <translation>Neue Benutzer-PIN</translation>
    </message>
    <message>
        <source>4 to 16 characters</source>
        <translation>4 bis 16 Zeichen</translation>
    </message>
    <message>
        <source>New user PIN again</source>
        <translation>Neue Benutzer-PIN wiederholen</translation>
    </message>
    <message>
        <source>The same PIN once more</source>
        <translation>Dieselbe PIN noch einmal</translation>
    </message>
</context>
<context>
    <name>Dialogs</name>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>About Korvan Lumora </source>
        <translation>Über Korvan Lumora </translation>
    </message>
    <message>
        <source>Enter no more than %1 characters.</source>
        <translation>Geben Sie höchstens %1 Zeichen ein.</translation>
    </message>
</context>
<context>
    <name>Outcome</name>
    <message>
        <source>No token was found.</source>
        <translation>Es wurde kein Token gefunden.</translation>
    </message>
    <message>
        <source>Plug in the token and press the button again.</source>
        <translation>Stecken Sie den Token ein und drücken Sie die Schaltfläche erneut.</translation>
    </message>
    <message>
        <source>More than one token is plugged in.</source>
        <translation>Es ist mehr als ein Token eingesteckt.</translation>
    </message>
    <message>
        <source>Unplug all but the blocked token and press the button again.</source>
        <translation>Ziehen Sie alle Token außer dem gesperrten ab und drücken Sie die Schaltfläche erneut.</translation>
    </message>
    <message>
        <source>The computer ran out of memory.</source>
        <translation>Der Arbeitsspeicher des Computers reicht nicht aus.</translation>
    </message>
    <message>
        <source>Close other programs and try again.</source>
        <translation>Schließen Sie andere Programme und versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>The token could not be read.</source>
        <translation>Der Token konnte nicht gelesen werden.</translation>
    </message>
    <message>
        <source>Unplug the token, plug it in again and press the button again.</source>
        <translation>Ziehen Sie den Token ab, stecken Sie ihn wieder ein und drücken Sie die Schaltfläche erneut.</translation>
    </message>
    <message>
        <source>The unlock service refused the request (its error number %1).</source>
        <translation>Der Entsperrdienst hat die Anfrage abgelehnt (seine Fehlernummer %1).</translation>
    </message>
    <message>
        <source>The unlock service refused the request with an error number this tool does not know.</source>
        <translation>Der Entsperrdienst hat die Anfrage mit einer Fehlernummer abgelehnt, die dieses Programm nicht kennt.</translation>
    </message>
    <message>
        <source>Ask the help desk what to do.</source>
        <translation>Fragen Sie beim Helpdesk nach, was zu tun ist.</translation>
    </message>
    <message>
        <source>Cancelled: the unlock service was not waited for. The token is unchanged.</source>
        <translation>Abgebrochen: Auf den Entsperrdienst wurde nicht gewartet. Der Token ist unverändert.</translation>
    </message>
    <message>
        <source>Press the button again when you are ready.</source>
        <translation>Drücken Sie die Schaltfläche erneut, sobald Sie bereit sind.</translation>
    </message>
    <message>
        <source>Step 1 was not done since the program started.</source>
        <translation>Schritt 1 wurde seit dem Programmstart nicht ausgeführt.</translation>
    </message>
    <message>
        <source>Press Generate Challenge Code first, then Unlock.</source>
        <translation>Drücken Sie zuerst „Challenge-Code erzeugen“, dann „Entsperren“.</translation>
    </message>
    <message>
        <source>The unlock service at %1 cannot be reached.</source>
        <translation>Der Entsperrdienst unter %1 ist nicht erreichbar.</translation>
    </message>
    <message>
        <source>Check the network connection and the host setting.</source>
        <translation>Prüfen Sie die Netzwerkverbindung und die Einstellung des Servers.</translation>
    </message>
    <message>
        <source>The unlock service did not answer in time.</source>
        <translation>Der Entsperrdienst hat nicht rechtzeitig geantwortet.</translation>
    </message>
    <message>
        <source>Try again later; the help desk can check the service.</source>
        <translation>Versuchen Sie es später erneut; der Helpdesk kann den Dienst prüfen.</translation>
    </message>
    <message>
        <source>The unlock service&apos;s identity could not be verified, or it speaks no TLS version this tool accepts.</source>
        <translation>Die Identität des Entsperrdienstes konnte nicht geprüft werden, oder er beherrscht keine TLS-Version, die dieses Programm annimmt.</translation>
    </message>
    <message>
        <source>Tell the help desk; the details are in the trace file %1.</source>
        <translation>Wenden Sie sich an den Helpdesk; die Einzelheiten stehen in der Protokolldatei %1.</translation>
    </message>
    <message>
        <source>The connection to the unlock service broke off.</source>
        <translation>Die Verbindung zum Entsperrdienst ist abgebrochen.</translation>
    </message>
    <message>
        <source>Try again.</source>
        <translation>Versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>The unlock service&apos;s reply could not be understood.</source>
        <translation>Die Antwort des Entsperrdienstes war nicht verständlich.</translation>
    </message>
    <message>
        <source>Tell the help desk.</source>
        <translation>Wenden Sie sich an den Helpdesk.</translation>
    </message>
    <message>
        <source>The exchange with the unlock service failed (error code %1).</source>
        <translation>Der Austausch mit dem Entsperrdienst ist fehlgeschlagen (Fehlercode %1).</translation>
    </message>
    <message>
        <source>Try again; if it fails again, tell the help desk.</source>
        <translation>Versuchen Sie es erneut; schlägt es wieder fehl, wenden Sie sich an den Helpdesk.</translation>
    </message>
    <message>
        <source>a general error</source>
        <translation>ein allgemeiner Fehler</translation>
    </message>
    <message>
        <source>the function failed</source>
        <translation>die Funktion ist fehlgeschlagen</translation>
    </message>
    <message>
        <source>a device error</source>
        <translation>ein Gerätefehler</translation>
    </message>
    <message>
        <source>the device ran out of memory</source>
        <translation>der Speicher des Geräts ist voll</translation>
    </message>
    <message>
        <source>the token was removed</source>
        <translation>der Token wurde abgezogen</translation>
    </message>
    <message>
        <source>the PIN is incorrect</source>
        <translation>die PIN ist falsch</translation>
    </message>
    <message>
        <source>the PIN has characters the token does not take</source>
        <translation>die PIN enthält Zeichen, die der Token nicht annimmt</translation>
    </message>
    <message>
        <source>the PIN is too short or too long for the token</source>
        <translation>die PIN ist für den Token zu kurz oder zu lang</translation>
    </message>
    <message>
        <source>the PIN has expired</source>
        <translation>die PIN ist abgelaufen</translation>
    </message>
    <message>
        <source>the PIN is locked</source>
        <translation>die PIN ist gesperrt</translation>
    </message>
    <message>
        <source>the session is no longer valid</source>
        <translation>die Sitzung ist nicht mehr gültig</translation>
    </message>
    <message>
        <source>the token is not present</source>
        <translation>der Token ist nicht vorhanden</translation>
    </message>
    <message>
        <source>The token holds no certificate.</source>
        <translation>Auf dem Token ist kein Zertifikat gespeichert.</translation>
    </message>
    <message>
        <source>Have a certificate put on the token first; the help desk can do it.</source>
        <translation>Lassen Sie zuerst ein Zertifikat auf den Token bringen; der Helpdesk kann das erledigen.</translation>
    </message>
    <message>
        <source>The unlock service is not configured.</source>
        <translation>Der Entsperrdienst ist nicht eingerichtet.</translation>
    </message>
    <message>
        <source>Set it in the settings file %1.</source>
        <translation>Richten Sie ihn in der Einstellungsdatei %1 ein.</translation>
    </message>
    <message>
        <source>The name %1 was not looked up in time.</source>
        <translation>Der Name %1 konnte nicht rechtzeitig aufgelöst werden.</translation>
    </message>
    <message>
        <source>Check the network connection and try again.</source>
        <translation>Prüfen Sie die Netzwerkverbindung und versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>The token is registered.</source>
        <translation>Der Token ist registriert.</translation>
    </message>
    <message>
        <source>Give the help desk the serial number %1; they give you a six-character service code for step 2.</source>
        <translation>Nennen Sie dem Helpdesk die Seriennummer %1; Sie erhalten dort einen sechsstelligen Servicecode für Schritt 2.</translation>
    </message>
    <message>
        <source>The token refused the request (%1).</source>
        <translation>Der Token hat die Anfrage abgelehnt (%1).</translation>
    </message>
    <message>
        <source>The service code must have six characters.</source>
        <translation>Der Servicecode muss sechs Zeichen lang sein.</translation>
    </message>
    <message>
        <source>Type the code the help desk gave you, then press Unlock.</source>
        <translation>Geben Sie den Code vom Helpdesk ein und drücken Sie dann „Entsperren“.</translation>
    </message>
    <message>
        <source>The token did not take the unlock command.</source>
        <translation>Der Token hat den Entsperrbefehl nicht angenommen.</translation>
    </message>
    <message>
        <source>Unplug the token, plug it in again and press Unlock again.</source>
        <translation>Ziehen Sie den Token ab, stecken Sie ihn wieder ein und drücken Sie erneut „Entsperren“.</translation>
    </message>
    <message>
        <source>The token did not take the unlock command; nothing was changed.</source>
        <translation>Der Token hat den Entsperrbefehl nicht angenommen; nichts wurde geändert.</translation>
    </message>
    <message>
        <source>Nothing was changed; the token is still blocked.</source>
        <translation>Nichts wurde geändert; der Token ist weiterhin gesperrt.</translation>
    </message>
    <message>
        <source>Press Unlock again to choose a PIN.</source>
        <translation>Drücken Sie erneut „Entsperren“, um eine PIN zu wählen.</translation>
    </message>
    <message>
        <source>The token did not take the unlock command (%1).</source>
        <translation>Der Token hat den Entsperrbefehl nicht angenommen (%1).</translation>
    </message>
    <message>
        <source>The token refused the new PIN (%1).</source>
        <translation>Der Token hat die neue PIN abgelehnt (%1).</translation>
    </message>
    <message>
        <source>Ask the help desk for a new service code and unlock again.</source>
        <translation>Fordern Sie beim Helpdesk einen neuen Servicecode an und entsperren Sie erneut.</translation>
    </message>
    <message>
        <source>The token&apos;s user PIN is now the new PIN.</source>
        <translation>Die Benutzer-PIN des Tokens ist jetzt die neue PIN.</translation>
    </message>
    <message>
        <source>The token can be used again.</source>
        <translation>Der Token kann wieder verwendet werden.</translation>
    </message>
</context>
<context>
    <name>Progress</name>
    <message>
        <source>Looking for the token...</source>
        <translation>Token wird gesucht …</translation>
    </message>
    <message>
        <source>Reading the certificate...</source>
        <translation>Zertifikat wird gelesen …</translation>
    </message>
    <message>
        <source>Looking up the unlock service... %1 s</source>
        <translation>Entsperrdienst wird gesucht … %1 s</translation>
    </message>
    <message>
        <source>Contacting the unlock service... %1 s</source>
        <translation>Verbindung zum Entsperrdienst wird aufgebaut … %1 s</translation>
    </message>
    <message>
        <source>Securing the connection... %1 s</source>
        <translation>Verbindung wird gesichert … %1 s</translation>
    </message>
    <message>
        <source>Sending the request to the unlock service... %1 s</source>
        <translation>Anfrage wird an den Entsperrdienst gesendet … %1 s</translation>
    </message>
    <message>
        <source>Waiting for the unlock service&apos;s answer... %1 s</source>
        <translation>Warten auf die Antwort des Entsperrdienstes … %1 s</translation>
    </message>
    <message>
        <source>Working with the token...</source>
        <translation>Token wird bearbeitet …</translation>
    </message>
    <message>
        <source>Setting the new PIN...</source>
        <translation>Neue PIN wird gesetzt …</translation>
    </message>
    <message>
        <source>Telling the unlock service the outcome... %1 s</source>
        <translation>Ergebnis wird an den Entsperrdienst gemeldet … %1 s</translation>
    </message>
</context>
<context>
    <name>Strings</name>
    <message>
        <source>&amp;About Korvan Lumora ...</source>
        <translation>Ü&amp;ber Korvan Lumora ...</translation>
    </message>
    <message>
        <source>Step 1: Insert Korvan Token and generate Challenge Code</source>
        <translation>Schritt 1: Korvan-Token einstecken und Challenge-Code erzeugen</translation>
    </message>
    <message>
        <source>Step2:  Input Response Code</source>
        <translation>Schritt 2: Antwortcode eingeben</translation>
    </message>
    <message>
        <source>Generate Challenge Code</source>
        <translation>Challenge-Code erzeugen</translation>
    </message>
    <message>
        <source>Unlock</source>
        <translation>Entsperren</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Error, can not load PKCS#11 library!</source>
        <translation>Fehler: Die PKCS#11-Bibliothek kann nicht geladen werden!</translation>
    </message>
    <message>
        <source>Error PKCS#11 library!</source>
        <translation>Fehler in der PKCS#11-Bibliothek!</translation>
    </message>
    <message>
        <source>Error, can not initialize PKCS#11 library!</source>
        <translation>Fehler: Die PKCS#11-Bibliothek kann nicht initialisiert werden!</translation>
    </message>
    <message>
        <source>Please insert USB key!</source>
        <translation>Bitte stecken Sie den USB-Token ein!</translation>
    </message>
    <message>
        <source>Error, not enough memory!</source>
        <translation>Fehler: Nicht genügend Arbeitsspeicher!</translation>
    </message>
    <message>
        <source>Error, can not get token correctly!</source>
        <translation>Fehler: Der Token kann nicht richtig gelesen werden!</translation>
    </message>
    <message>
        <source>Please input Service Code!</source>
        <translation>Bitte geben Sie den Servicecode ein!</translation>
    </message>
    <message>
        <source>Error, unlock failed with PKCS#11 code: 0x%08X!</source>
        <translation>Fehler: Entsperren fehlgeschlagen, PKCS#11-Code: 0x%08X!</translation>
    </message>
    <message>
        <source>Unlock success! </source>
        <translation>Entsperren erfolgreich! </translation>
    </message>
    <message>
        <source>Developed by the Korvan Lumora developers</source>
        <translation>Entwickelt von den Entwicklern von Korvan Lumora</translation>
    </message>
    <message>
        <source>Copyright (C) 2026 Korvan Lumora developers</source>
        <translation>Copyright (C) 2026 die Entwickler von Korvan Lumora</translation>
    </message>
    <message>
        <source>Please input User PIN!</source>
        <translation>Bitte geben Sie die Benutzer-PIN ein!</translation>
    </message>
    <message>
        <source>Input User PIN</source>
        <translation>Benutzer-PIN eingeben</translation>
    </message>
    <message>
        <source>Input User PIN:</source>
        <translation>Benutzer-PIN:</translation>
    </message>
    <message>
        <source>Confirm User PIN:</source>
        <translation>Benutzer-PIN bestätigen:</translation>
    </message>
    <message>
        <source>Confirm PIN is different from Input!</source>
        <translation>Die bestätigte PIN stimmt nicht mit der Eingabe überein!</translation>
    </message>
    <message>
        <source>not support much key</source>
        <translation>Mehr als ein Token wird nicht unterstützt</translation>
    </message>
    <message>
        <source>No certificate, please import certificate</source>
        <translation>Kein Zertifikat vorhanden, bitte importieren Sie ein Zertifikat</translation>
    </message>
    <message>
        <source>Reply Code</source>
        <translation>Rückmeldung</translation>
    </message>
    <message>
        <source>Error, can not connect to Server!</source>
        <translation>Fehler: Keine Verbindung zum Server möglich!</translation>
    </message>
    <message>
        <source>Connection error, please unplug the token and re-execute the unlock processing.</source>
        <translation>Verbindungsfehler. Bitte ziehen Sie den Token ab und führen Sie das Entsperren erneut aus.</translation>
    </message>
    <message>
        <source>Error in the settings: %s</source>
        <translation>Fehler in den Einstellungen: %s</translation>
    </message>
    <message>
        <source>The unlock service is not configured: %s</source>
        <translation>Der Entsperrdienst ist nicht eingerichtet: %s</translation>
    </message>
    <message>
        <source>4 to 16 characters</source>
        <translation>4 bis 16 Zeichen</translation>
    </message>
</context>
<context>
    <name>platform::CDialog</name>
    <message>
        <source>Program icon</source>
        <translation>Programmsymbol</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>&amp;Schließen</translation>
    </message>
</context>
</TS>
